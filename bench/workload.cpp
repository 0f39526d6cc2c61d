// SPDX-License-Identifier: MIT
#include "workload.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

namespace bench {
namespace {

// Fixed, so that every run and every kernel sees the same bytes.
constexpr std::uint32_t kSeed = 0x5eed1e77;
constexpr std::size_t kCacheLine = 64;
// The second string of a long pair starts one byte past a line boundary: a
// routine that reads more than a byte at a time then meets the two strings
// at different alignments, the case it cannot choose away.
constexpr std::size_t kSecondStringOffset = 1;

class LetterSource {
 public:
  explicit LetterSource(std::uint32_t seed) : random_(seed) {}

  char letter() { return static_cast<char>('a' + below(26)); }
  char with_random_case(char lower) {
    return below(2) ? static_cast<char>(lower - 'a' + 'A') : lower;
  }
  // A letter other than `lower`, in either case.
  char other_letter(char lower) {
    const char other = static_cast<char>('a' + (lower - 'a' + 1 + below(25)) % 26);
    return with_random_case(other);
  }
  std::size_t between(std::size_t low, std::size_t high) {
    return low + below(static_cast<std::uint32_t>(high - low + 1));
  }
  template <typename Item>
  void shuffle(std::vector<Item> &items) {
    for (std::size_t i = items.size(); i > 1; --i)
      std::swap(items[i - 1], items[between(0, i - 1)]);
  }

 private:
  std::uint32_t below(std::uint32_t bound) {
    return std::uniform_int_distribution<std::uint32_t>(0, bound - 1)(random_);
  }
  std::mt19937 random_;
};

}  // namespace

Workload::Workload(std::string name, std::size_t length, std::size_t arena_bytes)
    : name_(std::move(name)),
      length_(length),
      arena_(new char[arena_bytes + kCacheLine]),
      arena_bytes_(arena_bytes + kCacheLine) {}

char *Workload::carve(std::size_t bytes, std::size_t alignment, std::size_t offset) {
  const auto base = reinterpret_cast<std::uintptr_t>(arena_.get());
  std::uintptr_t start = base + arena_used_;
  start = (start + alignment - 1) / alignment * alignment + offset;
  const std::size_t used = start + bytes - base;
  if (used > arena_bytes_) std::abort();
  arena_used_ = used;
  return reinterpret_cast<char *>(start);
}

void Workload::add(const char *first, const char *second, std::size_t count,
                   std::size_t positions) {
  pairs_.push_back({first, second, count, positions});
  positions_per_sweep_ += positions;
}

Workload Workload::equal_but_for_case(std::size_t length, bool mixed_case) {
  const char *label = mixed_case ? "equal_mixed_case/" : "equal_same_case/";
  Workload workload(label + std::to_string(length), length,
                    2 * (length + 2) + 3 * kCacheLine);
  char *first = workload.carve(length + 2, kCacheLine, 0);
  char *second = workload.carve(length + 2, kCacheLine, kSecondStringOffset);
  LetterSource source(kSeed);
  for (std::size_t i = 0; i < length; ++i) {
    const char lower = source.letter();
    first[i] = mixed_case ? source.with_random_case(lower) : lower;
    second[i] = mixed_case ? source.with_random_case(lower) : lower;
  }
  first[length] = 'p';
  second[length] = 'Q';
  first[length + 1] = second[length + 1] = '\0';
  workload.add(first, second, length, length);
  return workload;
}

// A pair of strings of mixed case that fold alike but for one letter,
// packed end to end, as strings built one after another would be.
template <typename Letters>
void Workload::add_pair_differing_at(Letters &source, std::size_t length,
                                     std::size_t differs_at, std::size_t count) {
  char *first = carve(length + 1, 1, 0);
  char *second = carve(length + 1, 1, 0);
  for (std::size_t i = 0; i < length; ++i) {
    const char lower = source.letter();
    first[i] = source.with_random_case(lower);
    second[i] = i == differs_at ? source.other_letter(lower) : source.with_random_case(lower);
  }
  first[length] = second[length] = '\0';
  add(first, second, count, std::min(differs_at + 1, count));
}

// Calls are many, so that the predictor cannot learn their sequence, but
// their strings few, so that they stay in the L1 data cache with the map:
// whether a call stops, and where, depends on a string pair's length and
// difference, not on its letters.
constexpr std::size_t kSharedVariants = 4;

template <typename Letters>
void Workload::add_shared_pair_differing_at(Letters &source, std::size_t length,
                                            std::size_t differs_at, std::size_t count) {
  auto &variants = shared_[{length, differs_at}];
  if (variants.size() < kSharedVariants) {
    add_pair_differing_at(source, length, differs_at, count);
    variants.emplace_back(pairs_.back().first, pairs_.back().second);
    return;
  }
  const auto &[first, second] = variants[source.between(0, kSharedVariants - 1)];
  add(first, second, count, std::min(differs_at + 1, count));
}

// A call stops at its difference, within its count, so with shared pairs
// the strings of every length that differ at one position can be one pair
// of the longest length: a few pairs per difference, 8 KiB in all.
Workload Workload::differ_at_random_position(std::size_t pair_count, std::size_t max_length,
                                             Pairs pairs) {
  const bool shared = pairs == Pairs::kShared;
  Workload workload((shared ? "differ_drawn/1-" : "differ_short/1-") + std::to_string(max_length),
                    0,
                    shared ? max_length * kSharedVariants * 2 * (max_length + 1)
                           : pair_count * 2 * (max_length + 1));
  LetterSource source(kSeed);
  for (std::size_t p = 0; p < pair_count; ++p) {
    const std::size_t length = source.between(1, max_length);
    const std::size_t differs_at = source.between(0, length - 1);
    if (shared)
      workload.add_shared_pair_differing_at(source, max_length, differs_at, length);
    else
      workload.add_pair_differing_at(source, length, differs_at, length);
  }
  return workload;
}

Workload Workload::differ_at_first_byte(std::size_t pair_count, std::size_t length) {
  Workload workload("stop_first/" + std::to_string(length), 0,
                    pair_count * 2 * (length + 1));
  LetterSource source(kSeed);
  for (std::size_t p = 0; p < pair_count; ++p)
    workload.add_pair_differing_at(source, length, 0, length);
  return workload;
}

// Shares are drawn without replacement from exact quotas, so that the mix
// is the profile's whatever the seed, and in a shuffled order, so that no
// count or outcome can be predicted from the one before.
namespace {

template <typename Letters>
std::vector<std::size_t> profile_counts(Letters &source, std::size_t pair_count) {
  const std::size_t four_percent = pair_count / 25;
  std::vector<std::size_t> counts;
  counts.insert(counts.end(), 12 * four_percent, 4);
  counts.insert(counts.end(), 7 * four_percent, 6);
  counts.insert(counts.end(), 3 * four_percent, 3);
  counts.insert(counts.end(), 3 * four_percent, 5);
  source.shuffle(counts);
  return counts;
}

// The first `marked` of `size` flags set, in a shuffled order.
template <typename Letters>
std::vector<char> shuffled_flags(Letters &source, std::size_t size, std::size_t marked) {
  std::vector<char> flags(size, false);
  std::fill(flags.begin(), flags.begin() + marked, true);
  source.shuffle(flags);
  return flags;
}

}  // namespace

Workload Workload::real_world_profile(std::size_t pair_count) {
  if (pair_count % 25 != 0) std::abort();
  constexpr std::size_t kMaxCount = 6;
  Workload workload("real_world/3-6", 0, pair_count * 2 * (kMaxCount + 2));
  LetterSource source(kSeed);
  const std::vector<std::size_t> counts = profile_counts(source, pair_count);
  const std::vector<char> agrees = shuffled_flags(source, pair_count, 3 * (pair_count / 25));
  for (std::size_t p = 0; p < pair_count; ++p) {
    const std::size_t count = counts[p];
    // One letter past the count, so that a routine that reads on gets a
    // different result.
    workload.add_pair_differing_at(source, count + 1, agrees[p] ? count : 0, count);
  }
  return workload;
}

// A pair whose strings agree to their end is one that "differs" at the
// terminators' position, which then decides the call.
Workload Workload::lengths_drawn_per_call(std::size_t pair_count, std::size_t max_length) {
  Workload workload("lengths_drawn/1-" + std::to_string(max_length), 0,
                    max_length * (max_length + 1) * kSharedVariants * 2 * (max_length + 1));
  LetterSource source(kSeed);
  const std::vector<char> differs = shuffled_flags(source, pair_count, pair_count / 3);
  for (std::size_t p = 0; p < pair_count; ++p) {
    const std::size_t length = source.between(1, max_length);
    const std::size_t differs_at = differs[p] ? source.between(0, length - 1) : length;
    workload.add_shared_pair_differing_at(source, length, differs_at,
                                   length + source.between(1, max_length));
  }
  return workload;
}

Workload Workload::real_world_drawn(std::size_t pair_count) {
  if (pair_count % 25 != 0) std::abort();
  constexpr std::size_t kMaxLength = 16;
  Workload workload("real_world_drawn/3-6", 0,
                    kMaxLength * (kMaxLength + 1) * kSharedVariants * 2 * (kMaxLength + 1));
  LetterSource source(kSeed);
  const std::vector<std::size_t> counts = profile_counts(source, pair_count);
  const std::size_t agreeing = 3 * (pair_count / 25);
  const std::size_t differing = pair_count - agreeing;
  const std::size_t later = differing - (differing * 88 + 50) / 100;
  // 0: differs at the first byte; 1: at a later position; 2: agrees.
  std::vector<char> outcome(pair_count, 0);
  std::fill(outcome.begin(), outcome.begin() + later, 1);
  std::fill(outcome.begin() + later, outcome.begin() + later + agreeing, 2);
  source.shuffle(outcome);
  for (std::size_t p = 0; p < pair_count; ++p) {
    const std::size_t count = counts[p];
    const std::size_t differs_at =
        outcome[p] == 0 ? 0 : outcome[p] == 1 ? source.between(1, count - 1) : count;
    // Longer than the count, so that an agreeing pair differs past it.
    workload.add_shared_pair_differing_at(source, source.between(count + 1, kMaxLength), differs_at,
                                   count);
  }
  return workload;
}

Workload Workload::first_byte_lengths_drawn(std::size_t pair_count, std::size_t max_length) {
  Workload workload("stop_first_drawn/1-" + std::to_string(max_length), 0,
                    max_length * kSharedVariants * 2 * (max_length + 1));
  LetterSource source(kSeed);
  for (std::size_t p = 0; p < pair_count; ++p) {
    const std::size_t length = source.between(1, max_length);
    workload.add_shared_pair_differing_at(source, length, 0, length);
  }
  return workload;
}

namespace {

constexpr std::size_t kShortPairs = 512;
constexpr std::size_t kShortMaxLength = 32;
constexpr std::size_t kFirstByteLength = 16;
// A multiple of 25, as the profile's shares need, and about twice the other
// short cases' pairs: a long sequence of counts and outcomes to predict.
constexpr std::size_t kRealWorldPairs = 1000;
// Cases whose every call draws its length.  Too few calls, and the
// predictor learns the sweep's sequence of outcomes: with 1,000 calls a call
// of the plain loop costs 0.93 of what it costs with 4,000 where lengths are
// drawn, and 0.67 where counts and outcomes are, and with 250 less than
// half; from 4,000 to 8,000 the cost no longer moves.  Too much data,
// and it leaves the L1 data cache: the calls share a few string pairs of
// each length and difference (under 15 KiB in all), and only their
// descriptors, 64 KiB read in order, are many.  The 1,000 pairs of the
// profile above and the 512 of the cases before it stay as they were, so
// that their figures compare with earlier runs'; their sequences are
// partly learned.  A multiple of 25, as the profile's shares need.
constexpr std::size_t kDrawnPairs = 4000;
constexpr std::size_t kDrawnMaxLength = 16;

}  // namespace

std::vector<Workload> Workload::short_cases() {
  std::vector<Workload> workloads;
  workloads.push_back(differ_at_random_position(kShortPairs, kShortMaxLength, Pairs::kOwn));
  workloads.push_back(differ_at_random_position(kDrawnPairs, kShortMaxLength, Pairs::kShared));
  workloads.push_back(differ_at_first_byte(kShortPairs, kFirstByteLength));
  workloads.push_back(real_world_profile(kRealWorldPairs));
  workloads.push_back(lengths_drawn_per_call(kDrawnPairs, kDrawnMaxLength));
  workloads.push_back(real_world_drawn(kDrawnPairs));
  workloads.push_back(first_byte_lengths_drawn(kDrawnPairs, kDrawnMaxLength));
  return workloads;
}

}  // namespace bench
