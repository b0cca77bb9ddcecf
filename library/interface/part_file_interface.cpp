// The C calls for the matrix file in parts and their SHA-256 digests, over
// the part writer; the points are reached through the C interface's own
// accessors.

#include <distance_matrix/distance_matrix.h>

#include "base/outcome.hpp"
#include "interface/public_api.hpp"
#include "pairs/pair_walk.hpp"
#include "parts/part_file.hpp"
#include "parts/sha256.hpp"
#include "simd/simd_kernels.hpp"
#include "simd/simd_level.hpp"
#include "threads/thread_budget.hpp"

#include <algorithm>
#include <thread>

namespace detail = distance_matrix::detail;

namespace {

static_assert(DM_SHA256_SIZE == detail::sha256_digest_size);

// The status of a part writer's outcome, by the C++ interface's one
// translation; the C statuses have the C++ ones' numbers.
dm_status part_status(detail::outcome value)
{
    return static_cast<dm_status>(detail::status_of(value));
}

void copy_digest(const detail::sha256_digest& digest, unsigned char* out)
{
    std::copy(digest.begin(), digest.end(), out);
}

} // namespace

extern "C" {

dm_status dm_write_matrix_part(const dm_points* points, int32_t with_header, uint64_t first_pair,
                               uint64_t count, const char* path, uint64_t* size,
                               unsigned char* digest)
{
    if (points == nullptr || path == nullptr || size == nullptr || digest == nullptr) {
        return DM_NULL_ARGUMENT;
    }
    const int32_t n = dm_point_count(points);
    const uint64_t pairs = detail::pairs_of(static_cast<uint64_t>(n));
    if (first_pair > pairs || count > pairs - first_pair) {
        return DM_PAIR_OUT_OF_RANGE;
    }
    detail::matrix_part part;
    part.n = static_cast<std::size_t>(n);
    part.p = dm_header_p(points);
    part.cx = dm_x_coordinates(points);
    part.cy = dm_y_coordinates(points);
    part.with_header = with_header != 0;
    part.first_pair = first_pair;
    part.pair_count = count;
    detail::part_summary summary;
    const detail::outcome written =
        detail::write_matrix_part(path, part, detail::best_simd_level(), summary,
                                  detail::part_threads_for(detail::thread_budget()));
    if (written == detail::outcome::ok || written == detail::outcome::not_a_number) {
        *size = summary.size;
        copy_digest(summary.digest, digest);
    }
    return part_status(written);
}

dm_status dm_sha256(const void* bytes, size_t size, unsigned char* digest)
{
    if (digest == nullptr || (bytes == nullptr && size != 0)) {
        return DM_NULL_ARGUMENT;
    }
    detail::sha256_stream stream(detail::sha256_compress_for(detail::best_simd_level()));
    stream.add(bytes, size);
    copy_digest(stream.finish(), digest);
    return DM_OK;
}

} // extern "C"
