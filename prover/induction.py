# SPDX-License-Identifier: MIT
"""Every call, whatever its count and length: an invariant at every loop
head, found from the code and proved inductive.

The cut points are the loop heads (cfg.cut_points): every cycle of the
control flow passes one. At each the walk has a symbolic position p: the
positions 0..p-1 of both strings have been read, each once, and the walk
went on past them; all that is kept of them is that the count exceeds p.
The registers, the frame words at or above the stack pointer and the flags
are the head's variables; the invariant is a conjunction of facts over
them, p and the call's inputs.

The facts are candidates, proposed from the code and kept only while no
path refutes them (a greatest fixpoint, as Houdini finds one):

  - from the first state that reaches a head: each variable, or the sum or
    difference of two that the loop's code adds for an address or compares,
    as a term of the inputs plus 0, 1 or -1 times p (a cursor, an end, the
    distance between the strings, a count left, a saved register in its
    slot);
  - for each two variables the loop compares (read off a pass from the
    head with every variable unknown): their difference a multiple of a
    step or mask of the code, not 0, at most the count left (n - p), within
    the code's constants; the flags as the comparison of the two, where a
    flag set before the back jump is read after the head (only a flag
    whose value at the head that pass sees again: in a branch, an
    address, a value at a head or a return);
  - for the count left, p and each compared variable: bounds from the
    code's constants, a multiple of a step, a power of two.

Then, round after round: the entry is run to every first arrival at a head
(positions concrete), and from every head one pass is run at a symbolic p
under the head's facts, to the next head or a return. Each arrival must
have read exactly the positions before its own p and have the walk go on
past them; a candidate of the head it reaches that can be false there is
dropped. Every return is checked as the bounded run checks one, for a walk
stopping at the last position read. A round that drops nothing is the
fixpoint: its entry run is the base, its passes the step, and every
property was checked under the invariant that holds. The waiting head
first in the flow is passed first; a bound that breaks once its head's
pass assumed it is widened (an upper bound to its weakest, a multiple to
none), as it would climb a rung a round; should the widened invariant fall
short, the facts are found again without widening.

A call returns: each pass reads positions on from p or reaches another
head; p stays below the count; so only a cycle of heads whose passes read
no position could go round for ever. A pass that comes back to its own head
having read nothing and changed nothing is refused (the call never
returns); any other such cycle leaves the proof undone.

Equalities are used by substitution (a variable that equals a term is that
term in the pass), so that the string reads show as positions p + j; the
other facts are assumed. Keeping fewer facts, or fewer of the past, only
admits more states, so what holds for them holds for every call.
"""
import itertools
import time
import zlib

import z3

from . import Unanalysable, beside, cfg, model
from .executor import OutOfTime, Prover
from .properties import Properties, upper_bound
from .state import Violation, in_frame

# Positions the entry's run may read before a head: no bound at all in
# effect, as no cut point is passed.
UNBOUNDED = 1 << 30
# z3's resource units a check of an arrival's facts is given before the
# proof from the path's arithmetic alone is tried: about 0.15 s on the
# development machine. Units, not seconds, so that which checks go on to
# that proof (and so the models, the rounds and the invariant found) does
# not depend on how loaded the machine is.
QUICK = 1_000_000
# Seconds cvc5 is given on that proof, beside z3.
RACE_SECONDS = 5.0
# Arrivals at heads a path from the entry makes before it ends.
WARM = 3
# Seconds a search for a call that shows a fault is given: past them the
# fault is one the invariant admits and no call found shows, and the proof
# goes on to its verdict rather than spend its whole limit on the search.
SEARCH_SECONDS = 60
# Positions past the first at which a fault the invariant admits is
# searched for.
FURTHER_POSITIONS = 3
REGISTERS = ("eax", "ecx", "edx", "ebx", "esi", "edi", "ebp")
FLAG_NAMES = ("CF", "PF", "AF", "ZF", "SF", "OF")
GLOBAL = {"s1", "s2", "n", "ctype_tolower_address", "memory", "entry_esp", "return_address"}


class NotInductive(Exception):
    """The object's shape defeats the inference: the loop and the reason."""

    def __init__(self, where, reason):
        super().__init__("%s: %s" % (where, reason) if where else reason)
        self.where, self.reason = where, reason


def walks_on(inputs, k):
    f1 = inputs.folded(inputs.byte(inputs.s1 + k))
    f2 = inputs.folded(inputs.byte(inputs.s2 + k))
    return z3.And(f1 != 0, f1 == f2, inputs.n != k + 1), f1, f2


def one_application(name, terms):
    """The terms as the arguments of one application of a function of their
    sorts: z3's substitute costs most in taking its pairs, once a call, so
    many terms are substituted as one."""
    return z3.Function(name, *[t.sort() for t in terms], z3.BoolSort())(*terms)


def symbols(term, top=False, walked=None):
    """Names of the uninterpreted constants in `term`; with `top`, not those
    only inside a memory read (the bytes, not the address arithmetic). With
    `walked`, a dict the caller keeps from term to term, the parts walked
    before are not walked again (nor their names given again); the parts
    are kept in it, so that none is freed and its id given to a new one."""
    seen = {} if walked is None else walked
    names, stack = set(), [term]
    while stack:
        t = stack.pop()
        key = t.get_id()
        if key in seen:
            continue
        seen[key] = t
        if z3.is_const(t) and t.decl().kind() == z3.Z3_OP_UNINTERPRETED:
            names.add(t.decl().name())
            continue
        if top and z3.is_select(t):
            continue
        stack.extend(t.children())
    return names


def is_global(term):
    return all(name in GLOBAL or name.startswith("entry_") for name in symbols(term))


class Candidate:
    """A fact over a head's variables and p. `linear` = ({key: +-1}, rhs):
    the sum equals rhs; `defines` = (flag key, term): the flag is the term.
    Facts of one `family` are ordered by `rank`, the strongest first: each
    implies those after it."""

    def __init__(self, formula, text, linear=None, defines=None):
        self.formula, self.text, self.linear, self.defines = formula, text, linear, defines
        self.family, self.rank = None, 0
        # (a, b) for a fact about X_a - X_b.
        self.difference = None


def strongest(candidates):
    """The candidates that stand alone and the strongest of each family."""
    best = {}
    out = []
    for c in candidates:
        if c.family is None:
            out.append(c)
        elif c.family not in best or c.rank < best[c.family].rank:
            best[c.family] = c
    return out + list(best.values())


class Head:
    def __init__(self, address, where):
        self.address, self.where = address, where
        self.p = z3.BitVec("p_%x" % address, 32)
        self.keys = None
        self.const = {}
        self.names = {}
        self.esp = None
        self.lowest = 0
        self.candidates = []
        self.proposed = 0
        self.start_values = None
        self.differences = {}

    @property
    def initialised(self):
        return self.keys is not None

    def declare(self, state):
        esp = state.frame_offset(state.regs["esp"])
        if esp is None:
            raise NotInductive(self.where, "the stack pointer is computed at the loop's head")
        self.esp = esp
        keys = [("reg", r) for r in REGISTERS]
        keys += sorted(("frame", offset, size) for offset, (size, _) in state.frame_words.items()
                       if offset >= esp and in_frame(offset, size))
        keys += [("flag", f) for f in FLAG_NAMES]
        self.keys = keys
        for key in keys:
            name = "h%x_%s" % (self.address, "_".join(str(part).replace("-", "m") for part in key))
            const = z3.Bool(name) if key[0] == "flag" else z3.BitVec(
                name, 32 if key[0] == "reg" else 8 * key[2])
            self.const[key] = const
            self.names[name] = key


def value_of(state, key):
    if key[0] == "reg":
        return state.regs[key[1]]
    if key[0] == "flag":
        return state.flag(key[1])
    _, offset, size = key
    word = state.frame_words.get(offset)
    if word is not None and word[0] == size:
        return word[1]
    if all(offset + i in state.frame for i in range(size)):
        parts = [state.frame[offset + i] for i in reversed(range(size))]
        return z3.simplify(z3.Concat(*parts)) if size > 1 else parts[0]
    return None


def key_text(key):
    if key[0] == "frame":
        return "[%+d]" % key[1] if key[2] == 4 else "[%+d]:%d" % (key[1], key[2])
    return "%" + key[1] if key[0] == "reg" else key[1]


class _Facts:
    """What a pass from a head with every variable unknown shows of the
    loop's code: the variables it compares or adds for an address."""

    def __init__(self):
        self.pairs, self.compared, self.unary = set(), set(), set()
        # The flags whose value at the head is seen again: in a branch's
        # condition, an address, a value at the next head or at a return.
        self.flags_seen = set()


class _ProbeProperties(Properties):
    def __init__(self, prover, head, facts):
        super().__init__(prover)
        self.head, self.facts = head, facts
        self.walked = {}

    def keys_in(self, term):
        return sorted({self.head.names[n] for n in symbols(term, top=True) if n in self.head.names
                       and self.head.names[n][0] != "flag"})

    def allow_read(self, state, address, size):
        keys = self.keys_in(address)
        if len(keys) == 2:
            self.facts.pairs.add(tuple(keys))
        self.see(address)
        return address

    def at_return(self, state, initial):
        self.see(one_application("returned", list(state.regs.values())))

    def see(self, term):
        # One walk for the whole pass: its terms share most of their parts.
        for name in symbols(term, walked=self.walked):
            found = self.head.names.get(name)
            if found is not None and found[0] == "flag":
                self.facts.flags_seen.add(found)


def _relate(facts, keys):
    if len(keys) <= 3:
        facts.unary.update(keys)
    if 2 <= len(keys) <= 3:
        for a, b in itertools.combinations(keys, 2):
            facts.compared.add((a, b))


class Widened(Exception):
    """A property failed, or the inference gave up, under an invariant
    whose bounds were widened: the facts are to be found again without."""


class Induction:
    def __init__(self, path, deadline, report=None, widen=True):
        self.path = path
        self.prover = Prover(path, UNBOUNDED, deadline)
        self.prover.properties = _PassProperties(self.prover, self)
        self.prober = Prover(path, UNBOUNDED, deadline)
        self.prober.tolerant = True
        self.inputs = self.prover.inputs
        instructions = cfg.reachable(self.prover)
        self.cuts = cfg.cut_points(instructions, self.prover.image.entry)
        self.order = cfg.flow_order(instructions, self.prover.image.entry)
        self.heads = {a: Head(a, self.prover.image.where(a)) for a in self.cuts}
        self.prover.heads = frozenset(self.cuts)
        self.prober.heads = frozenset(self.cuts)
        self.constants, self.steps = self._constants(instructions)
        self.rounds = 0
        self.queue = []
        self.edges = set()
        self.current = None
        self.paths = 0
        self.arrivals = 0
        self.report = report or (lambda text: None)
        self.all_candidates = {}
        self.memory_free = {}
        self.arrive_hook = self._arrive
        # Positions a call that shows a fault was searched for at.
        self.searched = set()
        self.widen, self.widened = widen, 0
        # Heads a pass has run from, under facts that a later arrival may
        # refute.
        self.passed = set()

    # ---- the code's constants ----

    @staticmethod
    def _constants(instructions):
        constants, steps = set(), {8}
        for insn in instructions.values():
            for op in insn.operands:
                if op.type != 2:  # capstone X86_OP_IMM
                    continue
                value = op.imm & 0xFFFFFFFF
                if insn.mnemonic in ("add", "sub", "and", "lea"):
                    for v in (value, (-value) & 0xFFFFFFFF):
                        if 2 <= v <= 256 and v & (v - 1) == 0:
                            steps.add(v)
                # Bounds from what the code compares with: the constant and
                # the next (a test for "above 7" bounds by 8).
                if insn.mnemonic == "cmp" and 0 < value <= 0x10000:
                    constants.update((value, value + 1))
        return sorted(constants), sorted(steps)

    # ---- candidates ----

    def _probe(self, head, first=None):
        """What the loop's code compares and adds, from a pass with every
        variable unknown but a frame pointer: a register that holds an
        address in the frame where the head is first reached keeps it, so
        that what the code keeps in the frame through it is read as the
        frame's words."""
        prober, facts = self.prober, _Facts()
        prober.new_solver()
        state = prober.initial_state()
        values = {key: head.const[key] for key in head.keys}
        for key, value in (first or {}).items():
            if key[0] == "reg" and value is not None and \
                    state.frame_offset(value) is not None:
                values[key] = z3.simplify(value)
        self._install(state, head, values)
        state.prefix = None
        prober.properties = _ProbeProperties(prober, head, facts)

        see = prober.properties.see

        def at_head(arrived):
            flags = [arrived.flag(name) for name in FLAG_NAMES]
            for flag in flags:
                _relate(facts, prober.properties.keys_in(flag))
            # As one term, so that what the values share is walked once.
            see(one_application("arrived", flags + list(arrived.regs.values()) + list(
                arrived.frame.values()) + [word for _, word in arrived.frame_words.values()]))
            return True

        def at_branch(st, condition):
            _relate(facts, prober.properties.keys_in(condition))
            see(condition)

        prober.head_hook = at_head
        prober.branch_hook = at_branch
        prober.left = []
        prober._explore(state)
        for left in prober.left:
            if left.insn is not None and left.insn.mnemonic == "ret":
                # A return to the frame's word, which the probe leaves
                # unknown: the call's end all the same.
                prober.properties.at_return(left, None)
            else:
                # A path left for a read or a form the probe cannot follow
                # may have gone on to read any flag.
                facts.flags_seen.update(("flag", name) for name in FLAG_NAMES)
        return facts

    def _bases(self, state, terms):
        """Each term as a term of the inputs alone: itself, or, where the
        path fixes its difference from a string's start, the count or their
        sums (a cursor that met an end computed from the count), that plus
        the difference; None if neither. The first origin, in that order,
        whose difference the path fixes. The path's solver is asked of
        many terms at once: a model in which a difference is other than it
        was shows that origin is not the term's, and where none comes, every
        difference asked is fixed. Asked one by one, an arrival's few
        hundred terms took a tenth of a proof."""
        inputs = self.inputs
        origins = (inputs.s1, inputs.s2, z3.BitVecVal(0, 32), inputs.n, inputs.s1 + inputs.n,
                   inputs.s2 + inputs.n, inputs.s2 - inputs.s1)
        found, options = [None] * len(terms), []
        for i, term in enumerate(terms):
            term = z3.simplify(term)
            choices = []
            if is_global(term):
                found[i] = term
            else:
                for origin in origins:
                    difference = z3.simplify(term - origin)
                    value = state.model.eval(difference, model_completion=True).as_long()
                    if value < 1 << 16 or value > (1 << 32) - (1 << 16):
                        choices.append((origin, difference, value))
            options.append(choices)
        prover = self.prover
        while True:
            asked = [i for i, choices in enumerate(options) if choices]
            if not asked:
                return found
            prover.solver.push()
            prover.solver.add(z3.Not(z3.And(*[options[i][0][1] == options[i][0][2]
                                              for i in asked])))
            prover.solver_calls += 1
            result = prover.check()
            counter = prover.solver.model() if result == z3.sat else None
            prover.solver.pop()
            if result == z3.unknown:
                raise Unanalysable("the solver gave up at %s" % state.where())
            for i in asked:
                if counter is None:
                    origin, _, value = options[i][0]
                    found[i], options[i] = z3.simplify(origin + value), []
                    continue
                options[i] = [(origin, difference, value) for origin, difference, value in options[i]
                              if counter.eval(difference, model_completion=True).as_long() == value]

    def _propose(self, head, state, values, position):
        facts = self._probe(head, values)
        X, p, inputs = head.const, head.p, self.inputs
        out = []
        words = [k for k in head.keys if k[0] != "flag"]
        # Bounds and relations only of cursors, ends, counts and lengths:
        # not of what was read from memory (a byte, the map's address).
        data = {k for k in words if values.get(k) is None or "memory" in symbols(values[k])}
        wide = lambda k: (k[0] == "reg" or k[0] == "frame" and k[2] == 4) and k not in data
        # Each variable, and the sums and differences of the pairs compared,
        # less 0, 1 or -1 times the position, as terms of the inputs.
        singles = [(key, s) for key in words if values.get(key) is not None
                   for s in ((0, 1, -1) if values[key].size() == 32 else (0,))]
        pairs = [(a, b, cb, s) for a, b in sorted(facts.pairs | facts.compared)
                 if wide(a) and wide(b) and values.get(a) is not None and values.get(b) is not None
                 for cb in (1, -1) for s in (0, 1, -1)]
        asked = [values[key] - s * position for key, s in singles if values[key].size() == 32]
        asked += [values[a] + cb * values[b] - s * position for a, b, cb, s in pairs]
        bases = iter(self._bases(state, asked))
        for key, s in singles:
            v = values[key]
            base = next(bases) if v.size() == 32 else (v if is_global(v) else None)
            if base is None:
                continue
            rhs = z3.simplify(base + s * p) if s else base
            out.append(Candidate(X[key] == rhs, "%s = %s" % (key_text(key), rhs),
                                 linear=({key: 1}, rhs)))
        for a, b, cb, s in pairs:
            base = next(bases)
            if base is None:
                continue
            rhs = z3.simplify(base + s * p)
            out.append(Candidate(X[a] + cb * X[b] == rhs, "%s %s %s = %s" % (
                key_text(a), "+-"[cb < 0], key_text(b), rhs), linear=({a: 1, b: cb}, rhs)))
        # Copies: two variables a constant apart where the head is first
        # reached (an end kept both in a register and in the frame).
        paired = facts.pairs | facts.compared
        for a, b in itertools.combinations([k for k in words if wide(k)], 2):
            if (a, b) in paired or values.get(a) is None or values.get(b) is None:
                continue
            apart = z3.simplify(values[a] - values[b])
            if z3.is_bv_value(apart):
                out.append(Candidate(X[a] - X[b] == apart, "%s - %s = %s" % (
                    key_text(a), key_text(b), apart), linear=({a: 1, b: -1}, apart)))
        out += self._sums(head, words, wide, values)
        # Facts of a flag only where the loop reads the flag's value at the
        # head: of one it never reads, a fact says nothing of what the pass
        # does, and each one false takes a counter-model of its own (a
        # third of all the counter-models, where every flag had them).
        zf_read = ("flag", "ZF") in facts.flags_seen
        cf_read = ("flag", "CF") in facts.flags_seen
        left = inputs.n - p
        for a, b in sorted(facts.compared):
            if not (wide(a) and wide(b)):
                continue
            for x, y in ((a, b), (b, a)):
                d, text = X[x] - X[y], "%s - %s" % (key_text(x), key_text(y))
                made = self._bounds(d, text) + [
                    Candidate(z3.ULE(d, left), "%s <= n - p" % text),
                    Candidate(z3.Implies(d != 0, z3.ULE(d, left)), "%s is 0 or <= n - p" % text)]
                for c in made:
                    c.difference = (x, y)
                out += made
            if zf_read:
                out.append(Candidate(head.const[("flag", "ZF")] == (X[a] == X[b]),
                                     "ZF = (%s == %s)" % (key_text(a), key_text(b)),
                                     defines=(("flag", "ZF"), X[a] == X[b])))
            for x, y in ((a, b), (b, a)) if cf_read else ():
                out.append(Candidate(head.const[("flag", "CF")] == z3.ULT(X[x], X[y]),
                                     "CF = (%s < %s)" % (key_text(x), key_text(y)),
                                     defines=(("flag", "CF"), z3.ULT(X[x], X[y]))))
        out += self._bounds(left, "n - p") + self._bounds(p, "p")
        for key in words:
            if wide(key) and values.get(key) is not None:
                out += self._bounds(X[key], key_text(key))
                if key not in facts.unary or not zf_read:
                    continue
                for k in self.constants:
                    out.append(Candidate(head.const[("flag", "ZF")] == (X[key] == k),
                                         "ZF = (%s == %d)" % (key_text(key), k),
                                         defines=(("flag", "ZF"), X[key] == k)))
                out.append(Candidate(head.const[("flag", "ZF")] == (X[key] == 0),
                                     "ZF = (%s == 0)" % key_text(key),
                                     defines=(("flag", "ZF"), X[key] == 0)))
        return out

    def _sums(self, head, words, wide, values):
        """Sums of three: a frame word that is the sum of two variables where
        the head is first reached (an end kept beside the start and the
        length it was made from, as unoptimised code keeps each in the
        frame).
        Found by each variable's value under two fixed assignments of the
        32-bit inputs (a variable that keeps other constants, such as a
        frame byte never written, takes part in none), then confirmed on
        the terms."""
        X = head.const
        keys = [k for k in words if wide(k) and values.get(k) is not None]
        varying = {k for k in keys if not z3.is_bv_value(z3.simplify(values[k]))}
        names = set()
        for k in keys:
            names |= symbols(values[k])
        samples = []
        for seed in (0x9E3779B9, 0x7F4A7C15):
            pairs = [(z3.BitVec(name, 32), z3.BitVecVal((zlib.crc32(name.encode()) * seed)
                                                        & 0xFFFFFFFF, 32))
                     for name in sorted(names)]
            sample = {}
            for k in keys:
                v = z3.simplify(z3.substitute(values[k], *pairs))
                if z3.is_bv_value(v):
                    sample[k] = v.as_long()
            samples.append(sample)
        keys = [k for k in keys if all(k in sample for sample in samples)]
        varying &= set(keys)
        out = []
        for x in sorted(k for k in varying if k[0] == "frame"):
            for y, z in itertools.combinations([k for k in keys if k != x], 2):
                if y not in varying and z not in varying:
                    continue
                guesses = {(m[x] - m[y] - m[z]) & 0xFFFFFFFF for m in samples}
                if len(guesses) != 1:
                    continue
                apart = z3.simplify(values[x] - values[y] - values[z])
                if z3.is_bv_value(apart):
                    out.append(Candidate(X[x] - X[y] - X[z] == apart, "%s - %s - %s = %s" % (
                        key_text(x), key_text(y), key_text(z), apart),
                        linear=({x: 1, y: -1, z: -1}, apart)))
        return out

    def _bounds(self, x, text):
        """Bounds of one quantity, in families each of which is ordered from
        the strongest: only a family's strongest surviving fact is checked
        and assumed, the others following from it."""
        out = [Candidate(z3.And(x != 0, x & (x - 1) == 0), "%s a power of two" % text)]
        lower = [Candidate(z3.UGE(x, k), "%s >= %d" % (text, k)) for k in reversed(self.constants)
                 if k > 1]
        lower.append(Candidate(x != 0, "%s != 0" % text))
        upper = [Candidate(z3.ULE(x, k), "%s <= %d" % (text, k)) for k in self.constants]
        multiple = [Candidate(x & (m - 1) == 0, "%s a multiple of %d" % (text, m))
                    for m in reversed(self.steps)]
        for kind, family in (("lower", lower), ("upper", upper), ("multiple", multiple)):
            for rank, c in enumerate(family):
                c.family, c.rank = (text, kind), rank
            out += family
        return out

    def _keep(self, head, state, values, position, fresh=False):
        """Drops the candidates of `head` that the path of `state` refutes.
        Only the strongest surviving fact of each family is checked: where
        it holds, so do the rest; where it falls, the next is tried."""
        prover = self.prover
        env = [(head.const[k], values[k] if values.get(k) is not None else
                (z3.FreshBool("gone") if k[0] == "flag" else
                 z3.FreshConst(z3.BitVecSort(head.const[k].size()), "gone"))) for k in head.keys]
        env.append((head.p, position))
        models = [state.model]
        formulas = {}
        # One substitution for every live candidate and their truth values as
        # one word (`_together`): z3's substitute costs most in taking its
        # pairs, once a call, and an arrival may want hundreds of candidates.
        live = [c for c in head.candidates if not getattr(c, "dropped", False)]
        together = z3.substitute(self._together(head, live), *env) if live else None
        substituted = {id(c): i for i, c in enumerate(live)}

        def formula(c):
            f = formulas.get(id(c))
            if f is None:
                f = formulas[id(c)] = z3.simplify(together.arg(substituted[id(c)]))
                constant[id(c)] = True if z3.is_true(f) else False if z3.is_false(f) else None
            return f

        # Whether each formula is true or false whatever the model, or
        # neither (None): asked of z3 once a candidate, as `active` asks it
        # again for each model.
        constant = {}

        seen = {}
        # A model is tried on every live candidate in one evaluation of the
        # word of their truth values.
        truths = together.arg(len(live)) if live else None
        held = []  # per model, the word

        def holds_in(k, c):
            while len(held) <= k:
                word = models[len(held)].eval(truths, model_completion=True)
                held.append(word.as_long() if z3.is_bv_value(word) else None)
            if held[k] is None:
                return z3.is_true(models[k].eval(formula(c), model_completion=True))
            return held[k] >> substituted[id(c)] & 1 == 1

        def refuted(c):
            """Whether a model found so far makes `c` false (each model is
            tried on a candidate once)."""
            formula(c)
            if constant[id(c)] is not None:
                return not constant[id(c)]
            start = seen.get(id(c), 0)
            seen[id(c)] = len(models)
            return any(not holds_in(k, c) for k in range(start, len(models)))

        def drop(c, how):
            c.dropped = True
            c.dropped_at = (self.current and self.current.where, state.where(), how)

        families = {}
        for c in sorted(head.candidates, key=lambda c: c.rank):
            families.setdefault(c.family if c.family is not None else id(c), []).append(c)

        def widen(members):
            """A bound that fails once its head's pass has assumed it
            climbs: each rung would fall a round later than the one
            before it, and each round is a pass from every head the bound
            passes on to. An upper bound goes to the family's weakest (the
            greatest constant), a multiple to none. Only dropping, so
            never unsound; should the weaker invariant fall short, the
            facts are found again without (Widened)."""
            kind = members[0].family[1]
            if kind not in ("upper", "multiple") or head.address not in self.passed \
                    or not self.widen:
                return
            weakest = members[-1].rank if kind == "upper" else None
            for c in members:
                if c.rank != weakest and not getattr(c, "dropped", False):
                    drop(c, "widened")
                    self.widened += 1

        def active():
            """The strongest candidate of each family that no model has
            refuted; those refuted on the way are dropped."""
            out = []
            for members in families.values():
                for c in members:
                    if getattr(c, "dropped", False):
                        continue
                    if refuted(c):
                        drop(c, "model")
                        if c.family is not None:
                            widen(members)
                        continue
                    if constant[id(c)] is not True:
                        out.append(c)
                    break
            return out

        pending = active()
        while pending:
            # A counter-model comes quickly; where none does, the facts are
            # proved from the path's arithmetic alone, or from all of it.
            prover.solver.push()
            prover.solver.add(z3.Not(z3.And(*[formula(c) for c in pending])))
            prover.solver_calls += 1
            result = prover.check(effort=QUICK)
            if result == z3.unknown:
                free, rest = [], []
                for f in map(formula, pending):
                    (rest if "memory" in symbols(f) else free).append(f)
                if free and self._holds_without_memory(head, free):
                    if not rest:
                        prover.solver.pop()
                        break
                    # The memory-free facts hold: only the others are left
                    # for the whole path.
                    prover.solver.pop()
                    prover.solver.push()
                    prover.solver.add(z3.Not(z3.And(*rest)))
                result = prover.check()
            counter = prover.solver.model() if result == z3.sat else None
            prover.solver.pop()
            if result == z3.unsat:
                break
            if result != z3.sat:
                raise Unanalysable("the solver gave up on the invariant at %s" % head.where)
            models.append(counter)
            pending = active()
        before = len(head.candidates)
        head.candidates = [c for c in head.candidates if not getattr(c, "dropped", False)]
        if (len(head.candidates) != before or fresh) and head not in self.queue:
            self.queue.append(head)

    @staticmethod
    def _together(head, live):
        """One application whose arguments are the live candidates' formulas
        and, last, their truth values as one word (bit i that of live[i]);
        made again only when the head's live candidates change."""
        key = tuple(id(c) for c in live)
        if getattr(head, "together", (None,))[0] != key:
            one, zero = z3.BitVecVal(1, 1), z3.BitVecVal(0, 1)
            bits = [z3.If(c.formula, one, zero) for c in reversed(live)]
            word = z3.Concat(*bits) if len(bits) > 1 else bits[0]
            head.together = (key, one_application("facts", [c.formula for c in live] + [word]))
        return head.together[1]

    def _holds_without_memory(self, head, formulas):
        """Whether the facts follow from the path's conditions that do not
        read memory (the arithmetic of cursors, ends and counts): a proof
        from fewer conditions, and quicker than one that carries every
        byte the path compared. A no here says nothing. The formulas read no
        memory themselves (the caller keeps those for the whole path)."""
        cache = self.memory_free
        if cache.get("solver") is not self.prover.solver:
            cache.clear()
            cache["solver"] = self.prover.solver
        kept = []
        for a in self.prover.solver.assertions():
            free = cache.get(a.get_id())
            if free is None:
                free = cache[a.get_id()] = ("memory" not in symbols(a), a)
            if free[0]:
                kept.append(a)
        goal = kept + [z3.Not(z3.And(*formulas))]
        # Bit-blasted after the equalities are solved away and the sums'
        # common terms shared (max-bv-sharing), which is most often far
        # quicker than the incremental solver on these sums and bounds: over
        # 81 such checks of five objects, 26 s in all and at most 2.4 s
        # each, where bit-blasting without the sharing took 120 s and gave
        # up on 12 after 8 s. Where it is slow, the incremental solver for a
        # while. cvc5 runs beside them (prover/beside.py): it answers most
        # of those z3 is slow on in a fraction of a second.
        remaining = self.prover.remaining()
        self.prover.solver_calls += 1
        result = beside.solve(goal, (
            (lambda context: z3.Then("simplify", "propagate-values", "solve-eqs",
                                     "max-bv-sharing", "bit-blast", "sat", ctx=context).solver(),
             min(remaining, 3.0)),
            (lambda context: z3.SolverFor("QF_BV", ctx=context), min(remaining, 4.0))),
            min(remaining, RACE_SECONDS))
        return result == z3.unsat

    def _assumed(self, head):
        """The head's variables as terms (each equality used to substitute)
        and the other facts, for a pass from the head."""
        X = head.const
        # Gauss-Jordan over the equalities, whose coefficients are integers:
        # each defined variable is its rhs plus a combination of variables
        # still undefined; an equality with no variable of coefficient +-1
        # left stays a fact, assumed as it is (its formula below). After the
        # equalities, the differences' equations (`_differences`), each of
        # which only renames a variable left free.
        solved = {}  # key -> (rhs, {undefined key: coefficient})
        # Those that step with p first: then a read through a cursor shows as
        # a position p + j even where a round's facts still pin p.
        pname = head.p.decl().name()
        order = lambda c: (len(c.linear[0]), pname not in symbols(c.linear[1]))
        equations = [c.linear for c in sorted((c for c in head.candidates if c.linear), key=order)]
        equations += self._differences(head)
        for linear in equations:
            combo, rhs = dict(linear[0]), linear[1]
            for k in [k for k in combo if k in solved]:
                coefficient = combo.pop(k)
                k_rhs, k_combo = solved[k]
                rhs = rhs - coefficient * k_rhs
                for u, d in k_combo.items():
                    combo[u] = combo.get(u, 0) + coefficient * d
            combo = {k: v for k, v in combo.items() if v % (1 << 32)}
            chosen = next((k for k, v in combo.items() if v in (1, -1)), None)
            if chosen is None:
                continue
            sign = combo.pop(chosen)
            # X_chosen = sign * (rhs - sum c_u X_u)
            mine = (z3.simplify(sign * rhs), {u: -sign * v for u, v in combo.items()})
            for k, (k_rhs, k_combo) in list(solved.items()):
                if chosen in k_combo:
                    d = k_combo.pop(chosen)
                    k_rhs = z3.simplify(k_rhs + d * mine[0])
                    for u, v in mine[1].items():
                        k_combo[u] = k_combo.get(u, 0) + d * v
                    solved[k] = (k_rhs, {u: v for u, v in k_combo.items() if v % (1 << 32)})
            solved[chosen] = mine
        definitions = {}
        for k, (k_rhs, k_combo) in solved.items():
            term = k_rhs
            for u, v in k_combo.items():
                term = term + v * X[u]
            definitions[k] = z3.simplify(term)
        for c in head.candidates:
            if c.defines and c.defines[0] not in definitions:
                pairs = [(X[k], t) for k, t in definitions.items()]
                definitions[c.defines[0]] = z3.simplify(z3.substitute(c.defines[1], *pairs)) \
                    if pairs else c.defines[1]
        values = {k: definitions.get(k, X[k]) for k in head.keys}
        pairs = [(X[k], values[k]) for k in head.keys]
        facts = []
        formulas = [c.formula for c in strongest(head.candidates)]
        if formulas:
            substituted = z3.substitute(one_application("assumed", formulas), *pairs)
            for i in range(len(formulas)):
                f = z3.simplify(substituted.arg(i))
                if not z3.is_true(f):
                    facts.append(f)
        defined = {X[k].decl().name() for k in definitions}
        for k in definitions:
            if symbols(values[k]) & defined:
                raise NotInductive(head.where, "the invariant's equalities do not resolve")
        return values, facts

    @staticmethod
    def _differences(head):
        """For each pair of variables whose difference a fact bounds, the
        equation "X_a - X_b = D" with D a variable of its own: taken last
        by the elimination above, it makes one of the two words D plus
        the other where that is free, a change of variables under which
        the pass's states are the same. A bound of the difference is then
        a bound of one word: as a sum of three or four words, the solvers
        take seconds to see that no carry breaks it (a stretch's end less
        the cursor, with the cursor s1 + p), and they can be slow to find
        even that a pass's arithmetic keeps it."""
        pairs = []
        for c in strongest(head.candidates):
            if c.difference is not None and c.difference not in pairs and \
                    c.difference[::-1] not in pairs:
                pairs.append(c.difference)
        out = []
        for a, b in pairs:
            if (a, b) not in head.differences:
                head.differences[(a, b)] = z3.BitVec("%s_less_%s" % (
                    head.const[a].decl().name(), head.const[b].decl().name()), 32)
            out.append(({a: 1, b: -1}, head.differences[(a, b)]))
        return out

    def _covers(self, head):
        """That the last pass from `head` started from every state its
        invariant admits, not from fewer. First, in each such state (the
        facts over the head's own variables, past the shortcuts, p within
        the count), every variable the pass took as a term of others is
        that term, a renamed difference taken as what it names, X_a - X_b.
        Then each fact the pass assumed follows from the invariant with
        those terms put for the variables, as they may be once the first
        holds: most are then the same formula. An elimination or a
        renaming that narrowed the pass, or a fact assumed beyond the
        invariant, would leave states that no pass ran from."""
        X, inputs, prover = head.const, self.inputs, self.prover
        meaning = [(d, X[a] - X[b]) for (a, b), d in head.differences.items()]

        def named(term):
            return z3.simplify(z3.substitute(term, *meaning) if meaning else term)

        given = [z3.Not(inputs.takes_shortcut()), z3.UGE(inputs.n, head.p)]
        invariant = [c.formula for c in strongest(head.candidates)]
        start = {k: named(head.start_values[k]) for k in head.keys}
        self._implied(head, given + invariant, [X[k] == start[k] for k in head.keys])
        terms = [(X[k], start[k]) for k in head.keys if not z3.eq(start[k], X[k])]
        if terms:
            invariant = [z3.simplify(z3.substitute(f, *terms)) for f in invariant]
        same = {f.get_id() for f in invariant}
        facts = [f for f in map(named, head.start_facts)
                 if f.get_id() not in same and not z3.is_true(f)]
        if facts:
            self._implied(head, given + invariant, facts)

    def _implied(self, head, hypotheses, goal):
        # A solver of its own for each check: without push and pop, z3
        # takes its one-shot tactics, far quicker here than the incremental.
        solver = z3.SolverFor("QF_ABV")
        solver.add(*hypotheses)
        solver.add(z3.Not(z3.And(*goal)))
        solver.set("timeout", max(1, int(self.prover.remaining() * 1000)))
        self.prover.solver_calls += 1
        result = solver.check()
        if result == z3.sat:
            raise NotInductive(head.where, "a pass from the loop's head started from fewer "
                               "states than its invariant admits")
        if result != z3.unsat:
            self.prover.remaining()
            raise Unanalysable("the solver gave up on whether the pass from %s started "
                               "from every state its invariant admits" % head.where)

    def _install(self, state, head, values):
        for key in head.keys:
            v = values[key]
            if key[0] == "reg":
                state.regs[key[1]] = v
            elif key[0] == "flag":
                state.flags[key[1]] = v
        state.regs["esp"] = z3.simplify(self.prover.entry_esp + head.esp)
        state.frame, state.frame_words = {}, {}
        for key in head.keys:
            if key[0] == "frame":
                _, offset, size = key
                state.frame_words[offset] = (size, values[key])
                for i in range(size):
                    state.frame[offset + i] = z3.simplify(z3.Extract(8 * i + 7, 8 * i, values[key])) \
                        if size > 1 else values[key]
        state.pc, state.pointer_reads, state.steps = head.address, 1, 0
        state.string_reads, state.relative_reads = {}, {}
        state.memory_reads, state.reserved_free = [], []
        state.lowest = head.lowest
        state.prefix = head.p
        state.pass_walks = -2
        state.came_round = {}
        # A head lies past the map pointer's read, so past both shortcuts.
        state.past_shortcuts = True

    # ---- arrivals ----

    def _arrive(self, state):
        """At a head: checks the arrival, drops the candidates it refutes.
        True ends the path. A path from the entry goes on to WARM arrivals,
        each a state of a real call, so that the candidates are sifted by
        a few concrete positions before any pass relies on them."""
        source = self.current
        target = self.heads[state.pc]
        prover, inputs = self.prover, self.inputs
        self.arrivals += 1
        if state.pointer_reads != 1:
            raise NotInductive(target.where, "reached with the map pointer read %d times"
                               % state.pointer_reads)
        if source is None:
            reads = state.string_reads
            k = len(reads) // 2
            if set(reads) != {(w, j) for w in (1, 2) for j in range(k)}:
                raise NotInductive(target.where, "reached from the entry having read %s, not the "
                                   "same first positions of both strings" % sorted(reads))
            position, last = z3.BitVecVal(k, 32), z3.BitVecVal(k - 1, 32)
        else:
            reads = state.relative_reads
            k = len(reads) // 2
            if state.string_reads or set(reads) != {(w, j) for w in (1, 2) for j in range(k)}:
                raise NotInductive(target.where, "reached from the loop at %s having read %s of "
                                   "positions p.., not the same next positions of both strings"
                                   % (source.where, sorted(reads)))
            position, last = z3.simplify(source.p + k), z3.simplify(source.p + k - 1)
            self.edges.add((source.address, target.address, k))
        if k:
            # The last position read agreed, folded, and was not the end:
            # the walk stops there only if the count is used up, as the
            # head's past allows (n >= p).
            f1 = inputs.folded(inputs.byte(inputs.s1 + last))
            f2 = inputs.folded(inputs.byte(inputs.s2 + last))
            decided = z3.Or(f1 == 0, f1 != f2)
            if prover.possible(state, decided):
                raise Violation("string reads", "read", "the loop at %s is reached where the "
                                "last position read decides the call, at %s"
                                % (target.where, state.where()), condition=decided)
            fits = z3.UGE(inputs.n - (source.p if source else 0), k)
            if prover.possible(state, z3.Not(fits)):
                raise Violation("string reads", "read", "the loop at %s is reached past the "
                                "count, at %s" % (target.where, state.where()),
                                condition=z3.Not(fits))
        if source is target and k == 0:
            self._goes_round(state, source)
        esp = state.frame_offset(state.regs["esp"])
        fresh = False
        if not target.initialised:
            target.declare(state)
            values = {key: value_of(state, key) for key in target.keys}
            target.candidates = self._propose(target, state, values, position)
            self.all_candidates[target.address] = list(target.candidates)
            target.proposed = len(target.candidates)
            fresh = True
        elif esp != target.esp:
            raise NotInductive(target.where, "the stack pointer at the loop's head is the entry's "
                               "%+d on one path and %+d on another" % (target.esp, esp))
        values = {key: value_of(state, key) for key in target.keys}
        target.lowest = min(target.lowest, state.lowest)
        self._keep(target, state, values, position, fresh)
        if source is None:
            state.warm = getattr(state, "warm", 0) + 1
            return state.warm >= WARM
        return True

    def _goes_round(self, state, head):
        """A pass back to its own head that read nothing: refused if it
        changed nothing either, as such a call never returns."""
        changes = []
        for key in head.keys:
            now, then = value_of(state, key), head.start_values[key]
            if now is None:
                changes = None
                break
            if not z3.eq(z3.simplify(now), z3.simplify(then)):
                changes.append(now != then)
        if changes is not None and not self.prover.possible(state, z3.Or(*changes) if changes
                                                           else z3.BoolVal(False)):
            raise Violation("result", "return", "the call never returns: the loop at %s goes round "
                            "reading no position and changing nothing" % head.where)

    # ---- the rounds ----

    def _entry(self):
        prover = self.prover
        prover.new_solver()
        self.current = None
        prover.head_hook = self.arrive_hook
        prover._explore(prover.initial_state())

    def _pass(self, head):
        prover, inputs = self.prover, self.inputs
        values, facts = self._assumed(head)
        prover.new_solver()
        state = prover.initial_state()
        self._install(state, head, values)
        head.start_values, head.start_facts = values, facts
        prover.solver.add(z3.Not(inputs.takes_shortcut()), z3.UGE(inputs.n, head.p), *facts)
        result = prover.check()
        if result != z3.sat:
            raise NotInductive(head.where, "the invariant found admits no state")
        state.model = prover.solver.model()
        self.current = head
        prover.head_hook = self.arrive_hook
        prover._explore(state)

    def run(self):
        """The entry once, then a pass from each head whose facts are new or
        fewer than when its last pass ran, until none is: then every head's
        last pass ran under the facts that hold, and every arrival of those
        passes kept them (dropping facts only weakens what an arrival must
        keep). Of the heads waiting, the first in the flow goes first, so
        that what the heads before it drop reaches it before it runs."""
        try:
            return self._rounds()
        except NotInductive:
            if self.widened:
                raise Widened() from None
            raise

    def _rounds(self):
        prover = self.prover
        prover.on_violation = self._refuted
        prover.failures = entry_failures = []
        self.queue = []
        self._entry()
        failures, ran = {}, {}
        searched = False
        while self.queue:
            head = min(self.queue, key=lambda h: self.order[h.address])
            self.queue.remove(head)
            facts = len(head.candidates)
            if ran.get(head.address) == facts:
                continue
            self.rounds += 1
            prover.failures = failures[head.address] = []
            self._pass(head)
            self.passed.add(head.address)
            ran[head.address] = facts
            if failures[head.address] and not searched:
                # The first fault under an invariant that may still weaken:
                # a call that reaches it concretely settles it at once.
                searched = True
                first = failures[head.address][0]
                if first.position is not None and first.position <= 2048 \
                        and first.position not in self.searched:
                    self.searched.add(first.position)
                    counterexample_near(self.path, self.cuts, first.position, first.span,
                                        prover.deadline)
            self.report("pass %d from %s under %d facts: %s" % (
                self.rounds, head.where, facts, " ".join(
                    "%s:%d" % (h.where, len(h.candidates)) for h in self.heads.values()
                    if h.initialised)))
        prover.failures = None
        if entry_failures:
            raise entry_failures[0]
        for found in [failures[a] for a in sorted(failures)]:
            if found:
                if self.widened:
                    raise Widened()
                raise found[0]
        if prover.pruned:
            raise NotInductive(None, "%d paths were cut by the bound" % prover.pruned)
        self._final = dict(ran)
        for head in self.heads.values():
            if head.initialised:
                self._covers(head)
        self._returns()
        return self

    def _returns(self):
        """Every cycle of heads reads a position somewhere (p < n bounds
        them), or the proof that each call returns is not there."""
        idle = {}
        for a, b, k in self.edges:
            if k == 0:
                idle.setdefault(a, set()).add(b)
        state = {}

        def visit(a, trail):
            state[a] = "open"
            for b in sorted(idle.get(a, ())):
                if state.get(b) == "open":
                    loop = trail[trail.index(b):] + [b] if b in trail else [a, b]
                    raise NotInductive(self.heads[b].where, "the loop can go round through %s "
                                       "reading no position: that every call returns is not shown"
                                       % " ".join(self.heads[x].where for x in loop))
                if b not in state:
                    visit(b, trail + [b])
            state[a] = "done"

        for a in sorted(idle):
            if a not in state:
                visit(a, [a])

    # ---- a failing pass ----

    def _refuted(self, state, violation):
        """At a property that fails under the invariant: the smallest p at
        which it does, for a search among the calls that reach it."""
        violation.head = self.current
        violation.position = None
        if self.current is None:
            from . import counterexample
            violation.report = counterexample.build(self.prover, state, violation)
            return
        p = self.current.p
        for limit in (16, 64, 256, 1024, 4096):
            if self.prover.check(violation.condition, z3.ULE(p, limit)) == z3.sat:
                violation.position = self.prover.solver.model().eval(p).as_long()
                break
        violation.span = max([j for _, j in state.relative_reads] + [0]) + 1
        # Where else the invariant admits it, each past the window the last
        # one's search covers: a real call may show it in none but a later
        # one's (a stretch whose length doubles, ending at 200, where the
        # first p admitted is 128).
        violation.positions, last = [], violation.position
        while last is not None and len(violation.positions) < FURTHER_POSITIONS:
            window_end = last + violation.span + 8
            if window_end >= 2048 or self.prover.check(
                    violation.condition, z3.UGT(p, window_end), z3.ULE(p, 2048)) != z3.sat:
                break
            last = self.prover.solver.model().eval(p).as_long()
            violation.positions.append(last)

    def invariant_text(self):
        lines = []
        for head in sorted(self.heads.values(), key=lambda h: h.address):
            if not head.initialised:
                continue
            lines.append("  loop at %s: %d of %d facts proposed hold"
                         % (head.where, len(head.candidates), head.proposed))
            for c in head.candidates:
                lines.append("      %s" % c.text)
        return lines


class _PassProperties(Properties):
    """The bounded run's properties, with reads and returns of a pass from
    a head at a symbolic position p: positions p + j, each once, each read
    only where the walk goes on past the positions before it."""

    def __init__(self, prover, induction):
        super().__init__(prover)
        self.induction = induction

    def allow_read(self, state, address, size):
        """A read whose terms show no position p + j, the map pointer or a
        map entry may still be at a position p + j that the path fixes (an
        end computed from the count that a cursor has met, or a cursor the
        facts tie to p): read as that position, the registers and frame
        words holding the address rewritten to show it."""
        inputs = self.prover.inputs
        address = z3.simplify(address)
        if state.prefix is not None and not self._shows(state, address):
            for which, base in ((1, inputs.s1), (2, inputs.s2)):
                offset = z3.simplify(address - base - state.prefix)
                value = state.model.eval(offset, model_completion=True).as_long()
                if value < 1 << 16 and not self.prover.possible(state, offset != value):
                    shown = z3.simplify(base + state.prefix + value)
                    state.rewrite(address, shown)
                    self._timed("string reads", self._pass_read, state, which, value, shown,
                                size)
                    return shown
        return super().allow_read(state, address, size)

    def _shows(self, state, address):
        inputs = self.prover.inputs
        if z3.is_bv_value(z3.simplify(address - inputs.pointer_variable)):
            return True
        for base in (inputs.s1, inputs.s2):
            if z3.is_bv_value(z3.simplify(address - base - state.prefix)):
                return True
        return upper_bound(z3.simplify(address - inputs.map_pointer())) is not None

    def _pass_read(self, state, which, offset, address, size):
        if offset >= 1 << 31:
            raise Violation("string reads", "read", "the pass from the loop at %s reads position "
                            "p%d of string %d, read before, at %s" % (
                                self.induction.current.where, offset - (1 << 32), which,
                                state.where()), address=address, size=size)
        inputs = self.prover.inputs
        for position in range(offset, offset + size):
            if (which, position) in state.relative_reads:
                raise Violation("string reads", "read", "position p+%d of string %d read again "
                                "at %s" % (position, which, state.where()),
                                address=address, size=size)
            if which == 2 and (1, position) not in state.relative_reads:
                raise Violation("string reads", "read", "position p+%d of string 2 read before "
                                "string 1's, at %s" % (position, state.where()),
                                address=address, size=size)
            for k in range(state.pass_walks + 1, position):
                stops = self.stops_at(state, k)
                if self.prover.possible(state, stops):
                    raise Violation("string reads", "read", "position p+%d read where the walk "
                                    "can stop at p+%d, at %s" % (position, k, state.where()),
                                    condition=stops, address=address, size=size)
                state.pass_walks = k
            state.relative_reads[(which, position)] = 1
        self.prover.reserved_free(state, address, size)

    def stops_at(self, state, k):
        """The walk can stop at p + k. At p - 1, whose bytes agreed, that is
        the count used up."""
        inputs = self.prover.inputs
        if k == -1:
            return inputs.n == state.prefix
        goes_on, _, _ = walks_on(inputs, state.prefix + k)
        return z3.Not(goes_on)

    def _pass_return(self, state, shortcut):
        inputs, reads = self.prover.inputs, state.relative_reads
        d = max([j for _, j in reads] + [-1])
        if d < 0 and not reads:
            # The walk stopped at p - 1, on the count: the answer is 0.
            goes_on = inputs.n != state.prefix
            if self.prover.possible(state, goes_on):
                raise Violation("string reads", "return", "a pass from the loop at %s returns "
                                "without reading position p where the walk goes on, at %s"
                                % (self.induction.current.where, state.where()),
                                condition=goes_on)
            wrong = state.regs["eax"] != 0
            if self.prover.possible(state, wrong):
                raise Violation("result", "register", "%%eax is not 0 where the count ends at p, "
                                "at %s" % state.where(), condition=wrong)
            return
        if set(reads) != {(w, j) for w in (1, 2) for j in range(d + 1)}:
            raise Violation("string reads", "return", "a pass from the loop at %s returns having "
                            "read %s of positions p.., at %s" % (
                                self.induction.current.where, sorted(reads), state.where()))
        for k in range(state.pass_walks + 1, d):
            stops = self.stops_at(state, k)
            if self.prover.possible(state, stops):
                raise Violation("string reads", "return", "return after p+%d where the walk can "
                                "stop at p+%d, at %s" % (d, k, state.where()), condition=stops)
        goes_on, _, _ = walks_on(inputs, state.prefix + d)
        if self.prover.possible(state, goes_on):
            raise Violation("string reads", "return", "return at position p+%d where the walk "
                            "goes on, at %s" % (d, state.where()), condition=goes_on)
        wrong = state.regs["eax"] != model.answer_at(inputs, state.prefix + d)
        if self.prover.possible(state, wrong):
            raise Violation("result", "register", "%%eax is not the contract's answer for a walk "
                            "stopping at p+%d, at %s" % (d, state.where()), condition=wrong)


def counterexample_near(path, cuts, position, span, deadline):
    """A call that reaches `position`: the bounded run over the calls whose
    walk goes on past the positions well before it, so that a fault the
    invariant admits there is met with concrete positions, and its
    counterexample replays. Raises the Violation, or returns if none is
    found within SEARCH_SECONDS (or the limit, whichever comes first)."""
    start = max(0, position - 16)
    prover = _searcher(path, position + span + 8, deadline)
    inputs = prover.inputs
    prover.assumptions = [z3.Not(inputs.takes_shortcut())] + [
        model.walks_on(inputs, k) for k in range(start)]
    prover.watch = frozenset(cuts)
    return prover if _ran_within_search(prover, deadline) else None


def _searcher(path, bound, deadline):
    """A bounded run for a search, given SEARCH_SECONDS (or what is left of
    the limit, whichever ends first)."""
    return Prover(path, bound, min(deadline, time.monotonic() + SEARCH_SECONDS))


def _ran_within_search(prover, deadline):
    """Runs the search: False if its own time ran out; OutOfTime if the
    whole limit did."""
    try:
        prover.run()
    except OutOfTime:
        if time.monotonic() >= deadline:
            raise
        return False
    return True


# Positions of the agreeing call below: past the first stretches of every
# shape built, and the positions a search is ever made at.
AGREEING_POSITIONS = 300


def loops_met_by_agreeing_call(path, cuts, deadline):
    """The positions at which a call whose strings agree byte for byte (the
    same byte in both, folded to nonzero) for AGREEING_POSITIONS positions
    passes from one loop to another: where a real call first meets each of
    its loops. A fault that the invariant admits at a small position may
    need such a call's later loops (a stop in the raw blocks, past the
    first stretches), so the search is made again at each of these. The
    call is itself a call: a fault it shows raises its Violation."""
    prover = _searcher(path, AGREEING_POSITIONS + 8, deadline)
    inputs = prover.inputs
    prover.assumptions = [z3.Not(inputs.takes_shortcut()), inputs.n == AGREEING_POSITIONS] + [
        z3.And(inputs.byte(inputs.s1 + k) == inputs.byte(inputs.s2 + k),
               model.position(inputs, k)[0] != 0) for k in range(AGREEING_POSITIONS)]
    prover.heads = frozenset(cuts)
    met, previous = set(), [None]

    def at_head(state):
        # Paths apart (an address the code branches on) come one after
        # another: a change of loop between them only adds a position.
        if state.pc != previous[0]:
            met.add(len(state.string_reads) // 2)
        previous[0] = state.pc
        return False

    prover.head_hook = at_head
    _ran_within_search(prover, deadline)
    return sorted(met)
