// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

// Reads a capture file of any format libwiretap opens (pcap, pcapng, and the others that
// Wireshark reads) one packet at a time. Each packet comes with its own link type, so that
// a pcapng file whose interfaces differ (as `-i any -i lo` writes) reads whole.
class WiretapReader {
public:
    // The links whose frames the sender takes apart; Other for every other one.
    enum class Link { Ethernet, LinuxCooked, LinuxCooked2, Loopback, RawIP, Other };

    WiretapReader();
    ~WiretapReader();
    WiretapReader(const WiretapReader&) = delete;
    WiretapReader& operator=(const WiretapReader&) = delete;

    bool Open(const std::string& strPath, std::string& error);
    // The one encapsulation of the whole file, if it has one (a pcapng file may not).
    std::optional<int> FileEncapsulation() const;
    static Link LinkOf(int nEncapsulation);

    struct Packet {
        Link link = Link::Other;
        int nEncapsulation = 0;  // libwiretap's, for LinkText
        std::int64_t nTimeUs = 0;
        std::span<const unsigned char> bytes;  // valid until the next call
    };
    enum class Result { Packet, End, Broken };
    // Broken: the file ends inside a record or holds one that makes no sense; `error` says so.
    Result Next(Packet& packet, std::string& error);

    // "link type NAME (DESCRIPTION)", for notes on skipped frames.
    static std::string LinkText(int nEncapsulation);

private:
    struct State;
    std::unique_ptr<State> m_pState;
};
