// SPDX-License-Identifier: MIT
// String pairs for measuring the comparison, laid out once before timing.
#ifndef STRNCASE_BENCH_WORKLOAD_H
#define STRNCASE_BENCH_WORKLOAD_H

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace bench {

struct ComparePair {
  const char *first;
  const char *second;
  std::size_t count;
  // Positions up to and including the one that decides the result: the work
  // every kernel is charged for, whatever it reads on the way.
  std::size_t positions;
};

class Workload {
 public:
  // Letters equal but for case over `length` positions, where the count
  // runs out; one position beyond it the strings differ, so that a kernel
  // reading past the count gives itself away by its result.  With
  // mixed_case every byte's case is drawn at random in each string;
  // otherwise the second string is a copy.
  static Workload equal_but_for_case(std::size_t length, bool mixed_case);
  // Whether each call has strings of its own, or shares one of a few pairs
  // with the other calls of its length and difference.
  enum class Pairs { kOwn, kShared };
  // Many short calls, 1 to max_length positions, each differing at a random
  // position, so that no single length or stop can be predicted.  With
  // pairs of their own (differ_short) they are few, 512 pairs, and their
  // sequence a floor that tests one branch a position partly learns, and a
  // routine that tests three less; shared (differ_drawn), they are calls
  // enough that the predictor cannot learn it, over a few pairs of
  // max_length letters for each difference, the count at the length drawn.
  static Workload differ_at_random_position(std::size_t pair_count, std::size_t max_length,
                                            Pairs pairs);
  // Pairs whose first folded bytes already differ.
  static Workload differ_at_first_byte(std::size_t pair_count,
                                       std::size_t length);
  // Calls as a program that matches keywords and prefixes makes them: a
  // count of 3 to 6 (4 in 48% of the calls, 6 in 28%, 3 and 5 in 12%
  // each), the first byte differing in 88% of the pairs and the rest
  // agreeing over the whole count, with a difference just past it.
  // pair_count is a multiple of 25, so that those shares hold exactly.
  static Workload real_world_profile(std::size_t pair_count);
  // Calls whose lengths change from one call to the next, 1 to max_length
  // letters drawn per pair, each with a count beyond its strings: two
  // thirds equal but for case, ending at the first string's end (the
  // terminators meet), one third differing at a random position.
  static Workload lengths_drawn_per_call(std::size_t pair_count, std::size_t max_length);
  // The profile above with strings of 1 to 16 letters past the count, and
  // differences that do not all fall on the first byte: 12% of the pairs
  // agree over the whole count, and of those that differ, 88% differ at
  // the first byte and the rest at a later position within the count.
  static Workload real_world_drawn(std::size_t pair_count);
  // Pairs of 1 to max_length letters, drawn per pair, with the count at
  // the length, whose first folded bytes differ.
  static Workload first_byte_lengths_drawn(std::size_t pair_count, std::size_t max_length);
  // Every case of many short pairs, as the benchmark and the instruction
  // counter both measure them.
  static std::vector<Workload> short_cases();

  const std::string &name() const { return name_; }
  const std::vector<ComparePair> &pairs() const { return pairs_; }
  std::size_t positions_per_sweep() const { return positions_per_sweep_; }
  // 0 when the workload is not one string length (the short pairs).
  std::size_t length() const { return length_; }

 private:
  Workload(std::string name, std::size_t length, std::size_t arena_bytes);
  char *carve(std::size_t bytes, std::size_t alignment, std::size_t offset);
  void add(const char *first, const char *second, std::size_t count,
           std::size_t positions);
  // Defined and used in workload.cpp only, with its source of letters.
  template <typename Letters>
  void add_pair_differing_at(Letters &source, std::size_t length, std::size_t differs_at,
                             std::size_t count);
  // The same, but the strings are one of a few pairs of that length and
  // difference, made once and shared by every call that needs them.
  template <typename Letters>
  void add_shared_pair_differing_at(Letters &source, std::size_t length,
                                    std::size_t differs_at, std::size_t count);

  std::string name_;
  std::size_t length_;
  std::unique_ptr<char[]> arena_;
  std::size_t arena_bytes_;
  std::size_t arena_used_ = 0;
  std::vector<ComparePair> pairs_;
  // The shared strings by length and difference, first then second.
  std::map<std::pair<std::size_t, std::size_t>, std::vector<std::pair<const char *, const char *>>>
      shared_;
  std::size_t positions_per_sweep_ = 0;
};

}  // namespace bench

#endif
