# SPDX-License-Identifier: MIT
"""Writes the fuzzer's seed corpus: one small file per case worth starting
from, in the input layout described at the top of strncase_fuzzer.cpp.

    /usr/bin/python3 -B fuzz/make_corpus.py [DIR]   (default: fuzz/corpus next to this script)
"""
import pathlib
import string
import struct
import sys

SAME_ADDRESS, DERIVED, HIGH_BITS, REPEAT = 1 << 0, 1 << 1, 1 << 4, 1 << 5
SMALL, ALL_ONES, ZERO, RAW = (kind << 2 for kind in range(4))


def seed(first, rest=b"", count=0, kind=SMALL, flags=0, noise=0, edits=(), copies=0):
    """edits: (byte, folded byte, high byte) triples applied to the map;
    the first string is `first` repeated 1 + copies times."""
    assert len(edits) < 16
    flags |= REPEAT if copies else 0
    out = bytes([flags | kind]) + struct.pack("<I", count) + bytes([noise, len(edits)])
    for edit in edits:
        out += bytes(edit)
    return out + struct.pack("<HB", len(first), copies) + first + rest


def derived(first, rotation, cut, tail=b"", **kw):
    rest = bytes([rotation]) + struct.pack("<I", cut) + tail
    return seed(first, rest, flags=DERIVED | kw.pop("flags", 0), **kw)


LETTERS = (string.ascii_letters * 4).encode()[:200]
MIXED = b"The Quick Brown Fox Jumps Over The Lazy Dog. "

CASES = {
    "case_disregarded": seed(b"abc", b"ABC", 3),
    "folded_difference": seed(b"abc", b"ABD", 3),
    "difference_beyond_count": seed(b"abc", b"ABD", 2),
    "first_ends_first": seed(b"ab", b"abc", 5),
    "second_ends_first": seed(b"abc", b"ab", 5),
    "underscore_sorts_before_letters": seed(b"_", b"A", 1),
    "bracket_against_lower_case": seed(b"[", b"a", 1),
    "byte_above_0x7f": seed(b"\xe9", b"e", 1),
    "equal_over_count": seed(b"Hello", b"hELLO world", 5),
    "end_against_space": seed(b"Hello", b"hELLO world", 6),
    "both_empty": seed(b"", b"", 4),
    "nothing_after_terminator": seed(b"a\0X", b"A\0Y", 3),
    "count_without_bound": seed(b"abc", b"ABC", kind=ALL_ONES),
    "count_zero": seed(b"abc", b"xyz", kind=ZERO),
    "count_equals_length": seed(b"abcdefgh", b"ABCDEFGH", 8),
    "count_huge": seed(b"abcdefgh", b"ABCDEFGH", 0x80000000, kind=RAW),
    "same_address_unbounded": seed(b"abc", kind=ALL_ONES, flags=SAME_ADDRESS),
    "same_address_zero_count": seed(b"abc", kind=ZERO, flags=SAME_ADDRESS),
    "high_bits_in_every_entry": seed(b"abc", b"ABD", 3, flags=HIGH_BITS, noise=0xA5),
    "sign_bit_in_entries": seed(b"\xe9a", b"\xe9A", 2, edits=[(0xE9, 0xE9, 0xFF), (ord("a"), ord("a"), 0x80)]),
    "nonzero_byte_folds_to_zero": seed(b"aqb", b"aqc", 5, edits=[(ord("q"), 0, 0)]),
    "folds_to_zero_against_other": seed(b"aqb", b"Arc", 5, edits=[(ord("q"), 0, 0)]),
    "zero_entry_with_high_bits": seed(b"", b"a", 3, edits=[(0, 0x00, 0xFF)]),
    "several_bytes_fold_alike": seed(b"xyz", b"zyx", 3, edits=[(ord("y"), ord("x"), 0), (ord("z"), ord("x"), 0)]),
    "long_equal_run_then_difference": derived(LETTERS, 1, 190, b"!", kind=ALL_ONES),
    "long_equal_run_to_the_end": derived(LETTERS, 0, 0, kind=ALL_ONES),
    "long_run_second_ends_first": derived(LETTERS, 3, 131, b"\0", kind=ALL_ONES),
    "long_run_count_used_up": derived(LETTERS, 2, 0, count=77),
    "long_run_merged_classes": derived(LETTERS, 5, 0, kind=ALL_ONES,
                                       edits=[(ord("b"), ord("a"), 0), (ord("B"), ord("a"), 0x7F)]),
    # Mixed case over thousands of positions, then a difference or an end:
    # every length of folded stretch an unrolled routine may try.
    "mixed_case_long_then_difference": derived(MIXED, 1, 6001, b"?", kind=ALL_ONES, copies=144),
    "mixed_case_long_count_used_up": derived(MIXED, 1, 0, count=5000, kind=RAW, copies=144),
    # Equal bytes past 64 KiB, so that a routine walking raw stretches has to
    # start a second one.
    "same_case_past_64k_then_end": derived(b"abcdefgh" * 36, 0, 70001, b"\0", kind=ALL_ONES, copies=250),
    "same_case_past_64k_count_used_up": derived(b"abcdefgh" * 36, 0, 0, count=65541, kind=RAW, copies=250),
}


def main():
    out = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else pathlib.Path(__file__).parent / "corpus"
    out.mkdir(parents=True, exist_ok=True)
    for name, data in CASES.items():
        (out / name).write_bytes(data)


if __name__ == "__main__":
    main()
