# SPDX-License-Identifier: MIT
"""Symbolic execution of the comparison routine's i386 object code."""


class Unanalysable(Exception):
    """Something the prover does not model: an instruction, a relocation,
    a symbolic jump target. Reported with exit status 2, never skipped."""
