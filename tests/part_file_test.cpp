// The matrix file in parts: the SHA-256 of each form against published
// digests and against each other, and parts that join to the matrix
// writer's file with digests of exactly the bytes they hold.
#include "pairs/pair_walk.hpp"
#include "parts/part_file.hpp"
#include "parts/sha256.hpp"
#include "simd/simd_kernels.hpp"
#include "simd/simd_level.hpp"
#include "writer/matrix_writer.hpp"

#include <distance_matrix/distance_matrix.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

using namespace distance_matrix::detail;

namespace {

std::string hex(const sha256_digest& digest)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (const std::uint8_t byte : digest) {
        text += digits[byte >> 4U];
        text += digits[byte & 15U];
    }
    return text;
}

std::string digest_of(std::string_view bytes, sha256_compress_function compress)
{
    sha256_stream stream(compress);
    stream.add(bytes.data(), bytes.size());
    return hex(stream.finish());
}

// The vector levels the running processor supports.
std::vector<simd_level> supported_levels()
{
    std::vector<simd_level> levels;
    for (const simd_level level : every_simd_level) {
        if (simd_level_supported(level)) {
            levels.push_back(level);
        }
    }
    return levels;
}

// The portable compression and each other that a level supported here
// chooses, named by the first such level.
std::vector<std::pair<const char*, sha256_compress_function>> compressions()
{
    std::vector<std::pair<const char*, sha256_compress_function>> found = {
        {"portable", sha256_compress_portable}};
    for (const simd_level level : supported_levels()) {
        const sha256_compress_function chosen = sha256_compress_for(level);
        if (std::none_of(found.begin(), found.end(),
                         [chosen](const auto& known) { return known.second == chosen; })) {
            found.emplace_back(simd_level_name(level), chosen);
        }
    }
    return found;
}

// The examples of FIPS 180-4's appendix and its companion set: one block,
// two blocks (the padding spilling into the second), and many.
TEST(Sha256, PublishedDigests)
{
    const std::pair<std::string, const char*> rows[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrl"
         "mnopqrsmnopqrstnopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& [name, compress] : compressions()) {
        for (const auto& [message, expected] : rows) {
            EXPECT_EQ(digest_of(message, compress), expected)
                << name << ", " << message.size() << " bytes";
        }
    }
}

// Every length around the padding's turns (55, 56, 63, 64 and their
// multiples) and a few large ones, each added in random pieces: every form
// gives the digest of the portable one of the whole message at once.
TEST(Sha256, FormsAndSplitsAgree)
{
    std::mt19937 random(20260103);
    std::vector<std::size_t> lengths;
    for (std::size_t length = 0; length <= 300; ++length) {
        lengths.push_back(length);
    }
    lengths.insert(lengths.end(), {4095, 4096, 65537, 1000003});
    for (const std::size_t length : lengths) {
        std::string message(length, '\0');
        for (char& byte : message) {
            byte = static_cast<char>(random() & 255U);
        }
        const std::string whole = digest_of(message, sha256_compress_portable);
        for (const auto& [name, compress] : compressions()) {
            sha256_stream stream(compress);
            std::size_t done = 0;
            while (done < message.size()) {
                const std::size_t piece =
                    std::min<std::size_t>(message.size() - done, random() % 200);
                stream.add(message.data() + done, piece);
                done += piece;
            }
            EXPECT_EQ(hex(stream.finish()), whole) << name << ", " << length << " bytes";
        }
    }
}

// The vector level chooses the compression: the portable rounds at the
// baseline (so DISTANCE_MATRIX_SIMD=baseline leaves the extensions unused),
// the extensions' above it where the processor has them.
TEST(Sha256, ChosenByTheVectorLevel)
{
    EXPECT_EQ(sha256_compress_for(simd_level::baseline), sha256_compress_portable);
    for (const simd_level level : supported_levels()) {
        if (level == simd_level::baseline) {
            continue;
        }
#if PMEDIAN_X86_64_DISPATCH
        const bool extensions = sha_extensions_supported();
#else
        const bool extensions = false;
#endif
        EXPECT_EQ(sha256_compress_for(level) != sha256_compress_portable, extensions)
            << simd_level_name(level);
    }
}

struct points {
    std::vector<float> x, y;
};

points random_points(std::size_t n, unsigned seed)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> coordinate(-5000.0f, 5000.0f);
    points p;
    for (std::size_t i = 0; i < n; ++i) {
        p.x.push_back(coordinate(random));
        p.y.push_back(coordinate(random));
    }
    return p;
}

// A folder of this test's own under GoogleTest's temporary folder, removed
// with what it holds at the end.
class scratch_folder {
  public:
    scratch_folder()
        : path_(std::filesystem::path(::testing::TempDir()) /
                ("part_file_test-" + std::to_string(std::random_device{}())))
    {
        std::filesystem::create_directories(path_);
    }
    scratch_folder(const scratch_folder&) = delete;
    scratch_folder& operator=(const scratch_folder&) = delete;
    ~scratch_folder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

  private:
    std::filesystem::path path_;
};

std::string read_file(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The matrix writer's file of the points, which ends as expected.
std::string whole_matrix_file(const scratch_folder& folder, const points& p, std::int32_t header_p,
                              outcome expected = outcome::ok)
{
    const std::string path = folder.file("whole.dat");
    EXPECT_EQ(write_distance_matrix(path.c_str(), header_p, {p.x.size(), p.x.data(), p.y.data()}),
              expected);
    return read_file(path);
}

// Part number index of the matrix; the first has the header.
matrix_part part_of(const points& p, std::int32_t header_p, std::uint64_t index,
                    std::uint64_t first, std::uint64_t count)
{
    matrix_part part;
    part.n = p.x.size();
    part.p = header_p;
    part.cx = p.x.data();
    part.cy = p.y.data();
    part.with_header = index == 0;
    part.first_pair = first;
    part.pair_count = count;
    return part;
}

// The matrix in parts at many cut points (inside rows, at their ends, parts
// of one pair, parts of no pair), each written in blocks of a few lines so
// that a part has many: the parts join to the writer's file, and each
// digest and size is that of the part's bytes.
TEST(MatrixParts, JoinToTheWritersFile)
{
    const scratch_folder folder;
    for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{57}}) {
        const points p = random_points(n, static_cast<unsigned>(n));
        const std::string expected = whole_matrix_file(folder, p, -7);
        const std::uint64_t pairs = pairs_of(n);
        for (const std::uint64_t parts : {std::uint64_t{1}, std::uint64_t{3}, std::uint64_t{16}}) {
            // One thread, and two with blocks of one line (the helper a line
            // behind), a few and many; at every level, each with its lines'
            // kernels and its compression.
            for (const auto& [threads, block_lines] :
                 {std::pair{1U, std::size_t{5}}, std::pair{2U, std::size_t{1}},
                  std::pair{2U, std::size_t{5}}, std::pair{2U, std::size_t{4096}}}) {
                for (const simd_level level : supported_levels()) {
                    std::string joined;
                    for (std::uint64_t k = 0; k < parts; ++k) {
                        const std::uint64_t first = k * pairs / parts;
                        const std::uint64_t last = (k + 1) * pairs / parts;
                        const std::string path = folder.file("part.dat");
                        part_summary summary;
                        ASSERT_EQ(write_matrix_part(path.c_str(),
                                                    part_of(p, -7, k, first, last - first), level,
                                                    summary, threads, block_lines),
                                  outcome::ok);
                        const std::string bytes = read_file(path);
                        EXPECT_EQ(summary.size, bytes.size());
                        EXPECT_EQ(hex(summary.digest), digest_of(bytes, sha256_compress_portable))
                            << "n " << n << ", part " << k << " of " << parts << ", "
                            << simd_level_name(level);
                        joined += bytes;
                    }
                    EXPECT_EQ(joined, expected)
                        << "n " << n << ", " << parts << " parts, blocks of " << block_lines << ", "
                        << threads << " threads, " << simd_level_name(level);
                }
            }
        }
    }
}

// A pair whose squared distance is not a number ends its part after the
// lines before it, as the program's file ends, and the summary describes
// what the part holds; the parts before it are complete.
TEST(MatrixParts, StopBeforeAPairWithoutANumber)
{
    const scratch_folder folder;
    points p = random_points(40, 3);
    const std::string before = whole_matrix_file(folder, p, 2);
    p.x[25] = std::numeric_limits<float>::quiet_NaN();
    const std::string truncated = whole_matrix_file(folder, p, 2, outcome::not_a_number);
    ASSERT_LT(truncated.size(), before.size());
    const std::uint64_t pairs = pairs_of(40);
    std::string joined;
    outcome last = outcome::ok;
    for (std::uint64_t k = 0; k < 4 && last == outcome::ok; ++k) {
        const std::string path = folder.file("part.dat");
        part_summary summary;
        last = write_matrix_part(path.c_str(), part_of(p, 2, k, k * pairs / 4, pairs / 4),
                                 best_simd_level(), summary, 2, 7);
        const std::string bytes = read_file(path);
        EXPECT_EQ(summary.size, bytes.size());
        EXPECT_EQ(hex(summary.digest), digest_of(bytes, sha256_compress_portable));
        joined += bytes;
    }
    EXPECT_EQ(last, outcome::not_a_number);
    EXPECT_EQ(joined, truncated);
}

// The C call: its ranges and arguments, a folder where the file should be,
// and the digest call against the stream.
TEST(MatrixParts, CInterface)
{
    const scratch_folder folder;
    const points p = random_points(30, 9);
    dm_points* handle = nullptr;
    ASSERT_EQ(dm_points_from_xy(30, 4, p.x.data(), p.y.data(), &handle), DM_OK);
    const std::string expected = whole_matrix_file(folder, p, 4);
    const std::string path = folder.file("c.dat");
    std::uint64_t size = 0;
    unsigned char digest[DM_SHA256_SIZE] = {};
    EXPECT_EQ(dm_write_matrix_part(handle, 1, 0, 435, path.c_str(), &size, digest), DM_OK);
    EXPECT_EQ(read_file(path), expected);
    EXPECT_EQ(size, expected.size());
    unsigned char again[DM_SHA256_SIZE] = {};
    EXPECT_EQ(dm_sha256(expected.data(), expected.size(), again), DM_OK);
    EXPECT_TRUE(std::equal(std::begin(digest), std::end(digest), std::begin(again)));

    const std::string absent = folder.file("never.dat");
    EXPECT_EQ(dm_write_matrix_part(handle, 0, 400, 36, absent.c_str(), &size, digest),
              DM_PAIR_OUT_OF_RANGE);
    EXPECT_EQ(dm_write_matrix_part(handle, 0, std::numeric_limits<std::uint64_t>::max(), 2,
                                   absent.c_str(), &size, digest),
              DM_PAIR_OUT_OF_RANGE);
    EXPECT_FALSE(std::filesystem::exists(absent));
    EXPECT_EQ(dm_write_matrix_part(handle, 0, 0, 1, folder.file("").c_str(), &size, digest),
              DM_CANNOT_OPEN_MATRIX);
    EXPECT_EQ(dm_write_matrix_part(nullptr, 0, 0, 1, path.c_str(), &size, digest),
              DM_NULL_ARGUMENT);
    EXPECT_EQ(dm_write_matrix_part(handle, 0, 0, 1, nullptr, &size, digest), DM_NULL_ARGUMENT);
    EXPECT_EQ(dm_write_matrix_part(handle, 0, 0, 1, path.c_str(), nullptr, digest),
              DM_NULL_ARGUMENT);
    EXPECT_EQ(dm_write_matrix_part(handle, 0, 0, 1, path.c_str(), &size, nullptr),
              DM_NULL_ARGUMENT);
    EXPECT_EQ(dm_sha256(nullptr, 0, again), DM_OK);
    EXPECT_EQ(dm_sha256(nullptr, 1, again), DM_NULL_ARGUMENT);
    EXPECT_EQ(dm_sha256("", 0, nullptr), DM_NULL_ARGUMENT);
    dm_free_points(handle);
}

// A device that takes no byte: the part writer reports the failed write.
TEST(MatrixParts, FailedWriteIsReported)
{
    if (!std::filesystem::exists("/dev/full")) {
        GTEST_SKIP() << "no /dev/full";
    }
    const points p = random_points(100, 1);
    part_summary summary;
    summary.size = 17;
    for (const unsigned threads : {1U, 2U}) {
        EXPECT_EQ(write_matrix_part("/dev/full", part_of(p, 0, 0, 0, 4950), best_simd_level(),
                                    summary, threads, 100),
                  outcome::cannot_write_matrix)
            << threads << " threads";
        EXPECT_EQ(summary.size, 17U);
    }
}

} // namespace
