#pragma once

struct CommandLine;

// Runs the server without a window until SIGINT or SIGTERM; returns the exit code.
int RunConsole(const CommandLine& cmd);
