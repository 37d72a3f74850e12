// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

// A tmpfs of 16 KiB (or `pszSize`, as in "2m") mounted on a folder of the test, unmounted when
// done.
class SmallFileSystem {
public:
    explicit SmallFileSystem(const std::filesystem::path& path, const char* pszSize = "16k")
        : m_path(path)
    {
        std::filesystem::create_directory(m_path);
        const std::string options = std::string("size=") + pszSize;
        m_bMounted = ::mount("tmpfs", m_path.c_str(), "tmpfs", 0, options.c_str()) == 0;
        m_nError = errno;
    }
    ~SmallFileSystem()
    {
        if (m_bMounted)
            ::umount2(m_path.c_str(), MNT_DETACH);
    }
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;

    bool Mounted() const { return m_bMounted; }
    int Error() const { return m_nError; }

    // Writes `path` until no byte more fits.
    static void FillWith(const std::filesystem::path& path)
    {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        const std::string block(512, 'f');
        // A short write continues the loop, so a partly fitting last block still uses up the
        // remaining bytes.
        while (fd >= 0 && ::write(fd, block.data(), block.size()) > 0) {
        }
        ::close(fd);
    }

private:
    std::filesystem::path m_path;
    bool m_bMounted = false;
    int m_nError = 0;
};

