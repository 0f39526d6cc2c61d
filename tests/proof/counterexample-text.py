# SPDX-License-Identifier: MIT
"""A counterexample of scripts/prove, in the line form that tests/proof/replay
reads:

  first ADDRESS
  second ADDRESS
  count N
  pointer VALUE             the value of __ctype_tolower
  byte ADDRESS VALUE        one line per byte of memory the call may read
  expected RESULT           when the counterexample states one
  offending KIND ADDRESS SIZE   when it names a read, write, register or return

Numbers in decimal; an absent address or size is `-`.

  counterexample-text.py COUNTEREXAMPLE.json [OUT]    (OUT: standard output)
"""

import json
import sys


def number(value, bits=32):
    if value is None:
        return "-"
    return str(int(value) & ((1 << bits) - 1))


def lines_of(counterexample):
    out = [f"first {number(counterexample['s1'])}",
           f"second {number(counterexample['s2'])}",
           f"count {number(counterexample['n'])}",
           f"pointer {number(counterexample['ctype_tolower_value'])}"]
    for address, value in sorted(counterexample.get("memory", {}).items(),
                                 key=lambda item: int(item[0])):
        out.append(f"byte {number(int(address))} {int(value) & 0xFF}")
    if counterexample.get("expected") is not None:
        out.append(f"expected {int(counterexample['expected'])}")
    offending = counterexample.get("offending")
    if offending:
        kind = str(offending.get("kind", "-")).split()[0] or "-"
        out.append(f"offending {kind} {number(offending.get('address'))} "
                   f"{number(offending.get('size'))}")
    return out


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__.strip().splitlines()[-1].strip())
    with open(sys.argv[1]) as f:
        text = "\n".join(lines_of(json.load(f))) + "\n"
    if len(sys.argv) == 3:
        with open(sys.argv[2], "w") as f:
            f.write(text)
    else:
        sys.stdout.write(text)


if __name__ == "__main__":
    main()
