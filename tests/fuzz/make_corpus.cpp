// SPDX-License-Identifier: GPL-3.0-or-later
// Writes the seed inputs of fuzz_package_stream, into the folder given or else into
// tests/fuzz/corpus.
//
// Each input is the two control bytes of the fuzz target (largest chunk per receive,
// 0 = no limit; seed of the chunk sizes below it, 0 = always the largest), then the bytes one
// client sends.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/TestPackages.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes Joined(std::initializer_list<Bytes> parts)
{
    Bytes bytes;
    for (const Bytes& part : parts)
        bytes.insert(bytes.end(), part.begin(), part.end());
    return bytes;
}

Bytes Head(Bytes bytes, std::size_t n)
{
    bytes.resize(n);
    return bytes;
}

// One package of the tests' usual shape: type 1, tag "TAG", counting data.
Bytes Package(std::uint16_t dataLength)
{
    return MakeCountingPackage("TAG", dataLength, 1);
}

std::vector<std::pair<std::string, Bytes>> Seeds()
{
    const Bytes noLimit{0, 0};
    const Bytes small = MakePackage(1, "TAG", 1, 1, {0x00, 0x0A, 0xFF});
    return {
        {"data_length_0", Joined({noLimit, Package(0)})},
        {"data_length_1000", Joined({noLimit, Package(1000)})},
        {"data_length_1001_then_small", Joined({noLimit, Package(1001), small})},
        {"data_length_65535_then_small", Joined({noLimit, Package(65535), small})},
        {"tag_without_zero",
         Joined({noLimit, MakePackage(0xFFFF, "ABCDEFGHIJKLMNO\xE9", 0xFFFF, 0xFFFF, CountingData(2))})},
        {"truncated_header", Joined({noLimit, Head(Package(4), 10)})},
        {"truncated_data", Joined({noLimit, Head(Package(100), kHeaderSize + 50)})},
        {"three_one_byte_at_a_time", Joined({{1, 3}, Package(0), Package(8), Package(20)})},
        {"small_chunks_oversized", Joined({{7, 5}, Package(1500), small})},
    };
}

}  // namespace

int main(int argc, char** argv)
{
    const std::filesystem::path folder = argc > 1 ? argv[1] : TOLVANE_CORPUS_DIR;
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    for (const auto& [name, bytes] : Seeds()) {
        std::ofstream out(folder / name, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        if (!out) {
            std::fprintf(stderr, "make_fuzz_corpus: cannot write %s\n", (folder / name).c_str());
            return 1;
        }
    }
    return 0;
}
