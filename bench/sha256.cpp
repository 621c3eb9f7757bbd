// SHA-256 of a 1 GiB file: edit::Sha256::fileDigest beside `openssl dgst
// -sha256` and `sha256sum` on the same file (in the page cache), five rounds
// run back to back; the figure is the median speed ratio (reference time /
// our time: above 1 means faster than the reference).
#include "bench_timing.h"
#include "wavio/sha256.h"

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include <unistd.h>

// Writes a 1 GiB file of generated bytes into a fresh /tmp folder, hashes it once with fileDigest,
// and checks that digest against openssl through grep. Each of kPairs rounds then times
// fileDigest, openssl and sha256sum on the same file and stores reference time divided by our
// time, skipping a reference whose reported time is not positive. The folder is removed at the
// end, and the exit code is 0 only when the openssl check succeeded.
int main()
{
    using namespace quillora::bench;
    char pattern[] = "/tmp/quillora-bench-sha-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    if (!made) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string folder = made;
    const std::string file = folder + "/one-gib.bin";
    {
        std::ofstream out(file, std::ios::binary);
        // A 1 MiB block written 1024 times gives 1 GiB; the loop stops early if the stream fails.
        std::vector<char> block(1 << 20);
        std::uint32_t seed = 1;
        for (int i = 0; i < 1024 && out; ++i) {
            for (char& byte : block) {
                // A linear congruential generator; only its top byte is kept, because the low bits
                // of such a generator repeat with short periods.
                seed = seed * 1664525u + 1013904223u;
                byte = static_cast<char>(seed >> 24);
            }
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
        if (!out) {
            std::perror("write");
            return 1;
        }
    }
    std::string digest;
    if (!quillora::edit::Sha256::fileDigest(file, &digest)) {  // also fills the page cache
        std::printf("hashing failed\n");
        return 1;
    }
    // With -r, openssl prints the hex digest followed by a space, so the anchored pattern matches
    // only that exact digest.
    const std::string check = "openssl dgst -sha256 -r " + file + " | grep -q '^" + digest + " '";
    const bool matches = timedCommand(check) >= 0.0;

    std::vector<double> openssl;
    std::vector<double> sha256sum;
    std::printf("SHA-256 of a 1 GiB file (page cache), %d rounds; digest %s openssl\n", kPairs,
                matches ? "matches" : "DIFFERS FROM");
    for (int round = 0; round < kPairs; ++round) {
        const auto start = std::chrono::steady_clock::now();
        quillora::edit::Sha256::fileDigest(file, &digest);
        const double ours = secondsSince(start);
        const double tool = timedCommand("openssl dgst -sha256 " + file + " >/dev/null");
        const double coreutils = timedCommand("sha256sum " + file + " >/dev/null");
        std::printf("  round %d: quillora %.3f s, openssl dgst -sha256 %.3f s, sha256sum %.3f s\n", round + 1, ours,
                    tool, coreutils);
        if (tool > 0)
            openssl.push_back(tool / ours);
        if (coreutils > 0)
            sha256sum.push_back(coreutils / ours);
    }
    std::printf("  speed vs openssl dgst -sha256: %.2f x (goal >= 0.8)\n", median(openssl));
    std::printf("  speed vs sha256sum:            %.2f x\n", median(sha256sum));
    std::system(("rm -rf " + folder).c_str());
    return matches ? 0 : 1;
}
