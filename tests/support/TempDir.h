// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

// A fresh empty folder in the system's temporary folder, removed with everything in it at
// the end. Its path is empty when it could not be made.
class TempDir {
public:
    explicit TempDir(const std::string& strPrefix = "tolvane-test")
    {
        std::string pattern = (std::filesystem::temp_directory_path() / (strPrefix + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) != nullptr)
            m_path = pattern;
    }
    ~TempDir()
    {
        std::error_code ec;
        if (!m_path.empty())
            std::filesystem::remove_all(m_path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& Path() const { return m_path; }
    std::filesystem::path operator/(const std::string& name) const { return m_path / name; }

private:
    std::filesystem::path m_path;
};

// A TempDir that is the current folder until the end, so that an "Error.log" written there
// is the caller's own.
class TempCwd {
public:
    explicit TempCwd(const std::string& strPrefix = "tolvane-test")
        : m_dir(strPrefix), m_old(std::filesystem::current_path())
    {
        std::error_code ec;
        std::filesystem::current_path(m_dir.Path(), ec);
    }
    ~TempCwd()
    {
        std::error_code ec;
        std::filesystem::current_path(m_old, ec);
    }
    TempCwd(const TempCwd&) = delete;
    TempCwd& operator=(const TempCwd&) = delete;

    const std::filesystem::path& Path() const { return m_dir.Path(); }

private:
    TempDir m_dir;
    std::filesystem::path m_old;
};
