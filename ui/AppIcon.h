// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

class QIcon;

// The program's icon, in 16, 32 and 48 pixel images, built into the program.
QIcon AppIcon();
