// Writes a point file of n points, uniform in [0, 10000) on both axes, each
// coordinate written with 2 to 6 decimals. The same n gives the same bytes.
//
//   make_points N [P] > pmedian.txt
#include <cstdio>
#include <cstdlib>
#include <random>

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: make_points N [P]\n");
        return 2;
    }
    const long n = std::strtol(argv[1], nullptr, 10);
    const long p = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 10;
    // A fixed engine and integer draws only: the output does not depend on
    // the library's floating-point distributions.
    std::mt19937_64 engine(12345);
    std::printf("%ld %ld\n", n, p);
    for (long i = 0; i < 2 * n; ++i) {
        const unsigned decimals = 2 + static_cast<unsigned>(engine() % 5);
        unsigned long long scale = 1;
        for (unsigned d = 0; d < decimals; ++d) {
            scale *= 10;
        }
        const unsigned long long units = engine() % (10000 * scale);
        std::printf("%llu.%0*llu%c", units / scale, static_cast<int>(decimals), units % scale,
                    i % 2 == 0 ? ' ' : '\n');
    }
    return 0;
}
