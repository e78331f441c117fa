// Writes the benchmarks' transfer file: a pseudo-random byte stream that never repeats (each
// 8-byte word is a hash of its own position), so that a chunk written at the wrong offset, sent
// twice or lost changes the file's digest, which a file of one repeated byte would not show.
//
//   bench_pattern SIZE PATH
//
// The same size always gives the same bytes.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {
constexpr std::size_t BLOCK_BYTES = 1 << 20;

// SplitMix64's finaliser: every input word gives a different, well-mixed output word.
std::uint64_t mixed(std::uint64_t word) {
    word += 0x9E3779B97F4A7C15ULL;
    word = (word ^ (word >> 30)) * 0xBF58476D1CE4E5B9ULL;
    word = (word ^ (word >> 27)) * 0x94D049BB133111EBULL;
    return word ^ (word >> 31);
}
}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s SIZE PATH\n", argv[0]);
        return 2;
    }
    const long long size = std::atoll(argv[1]);
    std::FILE* out = std::fopen(argv[2], "wb");
    if (size < 0 || !out) {
        std::fprintf(stderr, "cannot write %s\n", argv[2]);
        return 1;
    }
    std::vector<unsigned char> block(BLOCK_BYTES);
    std::uint64_t word = 0;
    for (long long written = 0; written < size;) {
        for (std::size_t i = 0; i < BLOCK_BYTES; i += 8) {
            const std::uint64_t value = mixed(word++);
            for (int byte = 0; byte < 8; ++byte) block[i + byte] = (value >> (8 * byte)) & 0xFF;
        }
        const std::size_t take =
            size - written < (long long)BLOCK_BYTES ? std::size_t(size - written) : BLOCK_BYTES;
        if (std::fwrite(block.data(), 1, take, out) != take) {
            std::fclose(out);
            return 1;
        }
        written += take;
    }
    return std::fclose(out) == 0 ? 0 : 1;
}
