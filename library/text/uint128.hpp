// Unsigned 128-bit integers for the exact decimal expansions of the formatter.
//
// uint128 is the compiler's own unsigned 128-bit type where it has one, else
// portable_uint128, written with 64-bit halves in standard C++. Defining
// PMEDIAN_PORTABLE_INT128 selects portable_uint128 everywhere, so that the
// path of compilers without the built-in type is built and tested here too.
// Compilers for the Visual C++ runtime (_MSC_VER) take portable_uint128 even
// when they have the type (clang-cl): their 128-bit divisions call a helper
// routine that runtime does not provide, and the link fails.
//
// portable_uint128 offers the operations the formatter uses, with the
// built-in type's results: +, -, * and << modulo 2^128, comparisons, and
// / and % by a divisor of at most 32 bits. Code written against uint128 uses
// no other operation, in particular no division by a wider value.
#pragma once

#include <compare>
#include <concepts>
#include <cstdint>

namespace distance_matrix::detail {

class portable_uint128 {
  public:
    constexpr portable_uint128() = default;

    // Implicit, as an integer promotion is.
    constexpr portable_uint128(std::uint64_t value) : low_(value) {}

    // high * 2^64 + low.
    static constexpr portable_uint128 from_halves(std::uint64_t high, std::uint64_t low)
    {
        portable_uint128 value(low);
        value.high_ = high;
        return value;
    }

    [[nodiscard]] constexpr std::uint64_t high() const { return high_; }
    [[nodiscard]] constexpr std::uint64_t low() const { return low_; }

    // Conversions keep the low bits, as those of the built-in type do.
    template <std::integral T> explicit constexpr operator T() const
    {
        return static_cast<T>(low_);
    }
    explicit constexpr operator bool() const { return high_ != 0 || low_ != 0; }

    // The high halves decide unless they are equal.
    friend constexpr bool operator==(const portable_uint128& a, const portable_uint128& b)
    {
        return a.high_ == b.high_ && a.low_ == b.low_;
    }
    friend constexpr std::strong_ordering operator<=>(const portable_uint128& a,
                                                      const portable_uint128& b)
    {
        return a.high_ != b.high_ ? a.high_ <=> b.high_ : a.low_ <=> b.low_;
    }

    // A carry out of the low half is the sum wrapping below an addend.
    friend constexpr portable_uint128 operator+(portable_uint128 a, portable_uint128 b)
    {
        const std::uint64_t low = a.low_ + b.low_;
        const std::uint64_t carry = low < a.low_ ? 1 : 0;
        return from_halves(a.high_ + b.high_ + carry, low);
    }

    friend constexpr portable_uint128 operator-(portable_uint128 a, portable_uint128 b)
    {
        const std::uint64_t borrow = a.low_ < b.low_ ? 1 : 0;
        return from_halves(a.high_ - b.high_ - borrow, a.low_ - b.low_);
    }

    // The low halves' full 128-bit product, plus the two cross products,
    // which count only modulo 2^64 in the high half; high * high is a
    // multiple of 2^128.
    friend constexpr portable_uint128 operator*(portable_uint128 a, portable_uint128 b)
    {
        portable_uint128 product = full_product(a.low_, b.low_);
        product.high_ += a.high_ * b.low_ + a.low_ * b.high_;
        return product;
    }

    // 0 <= shift < 128, as for the built-in type.
    friend constexpr portable_uint128 operator<<(portable_uint128 value, int shift)
    {
        if (shift == 0) {
            return value;
        }
        if (shift >= 64) {
            return from_halves(value.low_ << (shift - 64), 0);
        }
        return from_halves((value.high_ << shift) | (value.low_ >> (64 - shift)),
                           value.low_ << shift);
    }

    friend constexpr portable_uint128 operator/(portable_uint128 dividend, std::uint32_t divisor)
    {
        divide(dividend, divisor);
        return dividend;
    }

    friend constexpr portable_uint128 operator%(portable_uint128 dividend, std::uint32_t divisor)
    {
        return divide(dividend, divisor);
    }

    constexpr portable_uint128& operator*=(portable_uint128 factor)
    {
        return *this = *this * factor;
    }
    constexpr portable_uint128& operator/=(std::uint32_t divisor)
    {
        return *this = *this / divisor;
    }
    constexpr portable_uint128& operator++() { return *this = *this + 1; }

  private:
    static constexpr std::uint64_t low_32_bits = 0xFFFFFFFFu;

    // a * b in full, from the four products of their 32-bit halves, each
    // below 2^64:
    //   a * b = hh * 2^64 + (hl + lh) * 2^32 + ll.
    // The column of 2^32 collects the top of ll, the bottom of hl and all of
    // lh: at most 2 (2^32 - 1) + (2^32 - 1)^2 = 2^64 - 1, so it cannot wrap.
    static constexpr portable_uint128 full_product(std::uint64_t a, std::uint64_t b)
    {
        const std::uint64_t a_low = a & low_32_bits;
        const std::uint64_t a_high = a >> 32;
        const std::uint64_t b_low = b & low_32_bits;
        const std::uint64_t b_high = b >> 32;
        const std::uint64_t ll = a_low * b_low;
        const std::uint64_t hl = a_high * b_low;
        const std::uint64_t lh = a_low * b_high;
        const std::uint64_t hh = a_high * b_high;
        const std::uint64_t middle = (ll >> 32) + (hl & low_32_bits) + lh;
        return from_halves(hh + (hl >> 32) + (middle >> 32), (middle << 32) | (ll & low_32_bits));
    }

    // Replaces value by value / divisor and returns value % divisor;
    // divisor != 0. Schoolbook division by 32-bit limbs, most significant
    // first, as by hand with digits in base 2^32: each step divides
    // remainder * 2^32 + limb by the divisor. The remainder is below the
    // divisor, so that dividend is below 2^64 and the step's quotient below
    // 2^32: one limb of the quotient.
    static constexpr std::uint32_t divide(portable_uint128& value, std::uint32_t divisor)
    {
        const std::uint64_t limbs[4] = {value.high_ >> 32, value.high_ & low_32_bits,
                                        value.low_ >> 32, value.low_ & low_32_bits};
        std::uint64_t quotient_limbs[4] = {};
        std::uint64_t remainder = 0;
        for (int k = 0; k < 4; ++k) {
            const std::uint64_t part = (remainder << 32) | limbs[k];
            quotient_limbs[k] = part / divisor;
            remainder = part % divisor;
        }
        value = from_halves((quotient_limbs[0] << 32) | quotient_limbs[1],
                            (quotient_limbs[2] << 32) | quotient_limbs[3]);
        return static_cast<std::uint32_t>(remainder);
    }

    std::uint64_t high_ = 0;
    std::uint64_t low_ = 0;
};

#if defined(__SIZEOF_INT128__) && !defined(_MSC_VER) && !defined(PMEDIAN_PORTABLE_INT128)
__extension__ using uint128 = unsigned __int128;
#else
using uint128 = portable_uint128;
#endif

} // namespace distance_matrix::detail
