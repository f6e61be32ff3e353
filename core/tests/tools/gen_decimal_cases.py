#!/usr/bin/env python3
"""Writes core/tests/data/decimal_cases.tsv, the case table of decimal_test.cpp.

Every expected result is computed here with Python's decimal module; the rules of
Decimal are restated only as far as the module needs them (which texts are accepted,
and the fit to a 96-bit mantissa with scale 0..28, rounding half to even).

Rows: op <TAB> a <TAB> b <TAB> expected ("error" when the operation must fail).
Run: python3 core/tests/tools/gen_decimal_cases.py
"""
import decimal
import math
import pathlib
import random
import re
from decimal import Decimal as D

MAX_MANTISSA = 2**96 - 1
MAX_SCALE = 28
MAX_TEXT = str(MAX_MANTISSA)  # 79228162514264337593543950335
CTX = decimal.Context(prec=1000, rounding=decimal.ROUND_HALF_EVEN,
                      Emax=decimal.MAX_EMAX, Emin=decimal.MIN_EMIN,
                      traps=[decimal.InvalidOperation, decimal.Inexact])
PLAIN = r"[+-]?(?:[0-9]+\.?[0-9]*|\.[0-9]+)"
PLAIN_RE = re.compile(PLAIN)
SCI_RE = re.compile(r"(" + PLAIN + r")[eE]([+-]?[0-9]+)")
# Beyond this magnitude an exponent changes nothing (zero or overflow) for the texts below,
# and the decimal module refuses much larger ones.
EXP_CLAMP = 10**6


def fit(exact):
    """Largest scale <= 28 whose half-even rounding fits 96 bits, or None."""
    if exact.copy_abs() > MAX_MANTISSA + 1:  # rounds to at least 2^96 at any scale
        return None
    ctx = CTX.copy()
    ctx.traps[decimal.Inexact] = False
    for scale in range(min(max(-exact.as_tuple().exponent, 0), MAX_SCALE), -1, -1):
        q = exact.quantize(D(1).scaleb(-scale), context=ctx)
        if int(q.scaleb(scale, context=CTX).copy_abs()) <= MAX_MANTISSA:
            return q
    return None


def text(value):
    if value is None:
        return "error"
    s = "{:f}".format(value)
    return s[1:] if s.startswith("-") and value == 0 else s


def parse(s):
    return fit(D(s)) if PLAIN_RE.fullmatch(s) else None


def parse_sci(s):
    if PLAIN_RE.fullmatch(s):
        return parse(s)
    m = SCI_RE.fullmatch(s)
    if not m:
        return None
    exp = max(-EXP_CLAMP, min(EXP_CLAMP, int(m.group(2))))
    return fit(D(m.group(1)).scaleb(exp, context=CTX))


def exact_input(s):
    v = parse(s)
    assert v is not None and str(v) == str(D(s)), f"input {s!r} is not an exact Decimal"
    return D(s)


def arith(op, a, b):
    x, y = exact_input(a), exact_input(b)
    exact = {"add": CTX.add, "sub": CTX.subtract, "mul": CTX.multiply}[op](x, y)
    return text(fit(exact))


def from_double(x):
    if not math.isfinite(x):
        return "error"
    # repr gives the shortest round-trip digits; an integral value has no fraction digits.
    s = repr(x)
    return text(parse_sci(s[:-2] if s.endswith(".0") else s))


def random_decimal(rng, max_bits=96, min_bits=0, max_scale=MAX_SCALE):
    m = rng.getrandbits(rng.randint(min_bits, max_bits))
    scale = rng.randint(0, max_scale)
    s = str(m).rjust(scale + 1, "0")
    if scale:
        s = s[:-scale] + "." + s[-scale:]
    return ("-" if rng.random() < 0.4 else "") + s


def random_digits(rng, n):
    return "".join(rng.choice("0123456789") for _ in range(n))


def main():
    rng = random.Random(20240611)
    rows = []

    def row(op, a, b, expected):
        assert "\t" not in a + b and "\n" not in a + b
        rows.append((op, a, b, expected))

    z28 = "0." + "0" * 27
    refused = ["", "-", "+", ".", "-.", "+.", "1.2.3", " 1", "1 ", "0x1", "1e3", "1E3", "++1",
               "+-1", "1-", "1,5", "abc", "nan", "NaN", "inf", "Infinity", "1_000", "\uff11",
               "\u0663", "--1", "1..2", "e5", "1e", "1e+", "1e5.0", "1e 5", ".e1", "1ee5",
               "1e--5", "1.2.3e4", "1e0x1", "-e1", "1e5e5"]
    accepted = ["0", "12", "-0.50", "+3.", ".5", "-.5", "-0", "+0", "0.000", "-0.000", "007.50",
                "0.75", "1.2345678901234567890123456789", "0.0000000000000000000000000001",
                MAX_TEXT, "-" + MAX_TEXT, "79228162514264337593543950336", "-79228162514264337593543950336",
                MAX_TEXT + ".4", MAX_TEXT + ".5", "79228162514264337593543950334.5",
                "79228162514264337593543950334.50000000000000000000000000000000001",
                "7922816251426433759354395033.55", "7922816251426433759354395033.549",
                z28 + "05", z28 + "15", z28 + "25", "-" + z28 + "35", z28 + "050000000001",
                z28 + "0499999999999999", "1.00000000000000000000000000005",
                "1.00000000000000000000000000015", "9.99999999999999999999999999995",
                "9.99999999999999999999999999994", "12345678901234567890.123456789012345678901234567890",
                "123456789012345678901234567890", "0" * 40 + "1.5", "0." + "3" * 200,
                "-0." + "6" * 120, "1." + "0" * 60 + "1", "0." + "0" * 200 + "1",
                "18446744073709551616", "340282366920938463463374607431768211456"]
    accepted += [random_digits(rng, rng.randint(1, 30)) + "." + random_digits(rng, rng.randint(0, 45))
                 for _ in range(40)]
    for s in refused + accepted:
        row("parse", s, "", text(parse(s)))

    sci = ["2.5e-3", "1e2", "1.5E+1", "1E+2", "-1.50e1", "1e0", "1e28", "1e29", "-1e28",
           "7.9228162514264337593543950335e28", "7.9228162514264337593543950336e28",
           "79228162514264337593543950335e0", "792281625142643375935439503354e-1",
           "792281625142643375935439503355e-1", "1e-28", "1e-29", "5e-29", "15e-29", "25e-29",
           "1.5e-28", "0e999999999999999999999", "0e-5", "-0e-50", "1e-9999999999999999999999",
           "1e99999999999999999999", "123456789012345678901234567890123e-5",
           "123456789012345678901234567890123e-1", ".5e1", "5.e-1", "+1.25E-0001",
           "0.000001e6", "100000000000000000000000000000e-1", "1" + "0" * 60 + "e-60",
           "1" + "0" * 60 + "e-40", "3" * 80 + "e-80"]
    sci += [f"{random_digits(rng, rng.randint(1, 35))}e{rng.randint(-45, 30)}" for _ in range(30)]
    for s in refused + accepted + sci:
        row("parse_sci", s, "", text(parse_sci(s)))

    doubles = [0.1, 0.3, 1 / 3, 5e-324, 1.7976931348623157e308, 123456.789, 2.5e-7, 1e20, 1e23,
               12.5, -0.0, 0.0, 1e-30, 1e-28, 1.5e-28, 2.5e-28, 7.922816251426433e28,
               7.922816251426434e28, 1e28, 1e29, -123.456, 2.0**63, 0.1 + 0.2, -2.0**-30,
               math.nan, math.inf, -math.inf, 4.35, 1e-7, 9007199254740993.0]
    doubles += [rng.uniform(-1, 1) * 10.0 ** rng.randint(-32, 30) for _ in range(30)]
    for x in doubles:
        row("from_double", repr(x), "", from_double(x))

    max_neg = "-" + MAX_TEXT
    one28 = "0.0000000000000000000000000001"
    pairs = {
        "add": [("0.0100", "0.02"), (MAX_TEXT, "0"), (MAX_TEXT, "1"), (MAX_TEXT, "0.5"),
                (MAX_TEXT, "0.4"), (MAX_TEXT, "-0.5"), (max_neg, "-1"), (MAX_TEXT, max_neg),
                ("0.9999999999999999999999999999", one28), ("18446744073709551615", "1"),
                ("79228162514264337593543950334", "1"), ("1.0000000000000000000000000001", "10"),
                ("1.0000000000000000000000000005", "10"), ("1.0000000000000000000000000015", "10"),
                ("7922816251426433759354395033.5", "0.01"), ("7922816251426433759354395033.5", "7922816251426433759354395033.5"),
                ("0.1", "-0.3"), ("-5", "5.00"), ("4294967295.5", "0.5"), (MAX_TEXT, "-" + one28),
                ("5.0000000000000000000000000000", "4.9999999999999999999999999999")],
        "sub": [("0.1", "0.3"), ("-5", "-5.00"), ("1", "1.00"), ("1", MAX_TEXT), (max_neg, "1"),
                (max_neg, max_neg), (MAX_TEXT, "-1"), (MAX_TEXT, "-0.5"), ("0", one28),
                ("10", "0.0000000000000000000000000005"), ("10", "0.0000000000000000000000000015"),
                ("18446744073709551616", "1"), ("0", "0.00"), ("-0", "0")],
        "mul": [("1000", "0.001"), ("0.00000000000001", "0.00000000000001"),
                ("0.000000000000001", "0.000000000000001"), ("0.000000000000001", "0.000000000000005"),
                ("0.000000000000001", "0.000000000000015"), ("-0.000000000000001", "0.000000000000001"),
                (MAX_TEXT, "1"), (MAX_TEXT, "2"), (MAX_TEXT, "0.5"), (MAX_TEXT, "-0.5"), (MAX_TEXT, MAX_TEXT),
                (MAX_TEXT, one28), ("7.9228162514264337593543950335", "7.9228162514264337593543950335"),
                ("-7.9228162514264337593543950335", "0.9999999999999999999999999999"), ("-1.5", "-2"),
                ("4294967296", "4294967296"), ("18446744073709551616", "4294967296"),
                ("18446744073709551615", "4294967295"), ("281474976710655.99", "281474976710656"),
                ("0.75", "100"), ("0.000002", "1234.5"), ("0", MAX_TEXT), ("-0.00", "5"),
                ("7.8999999999999999999999999999", "7.8888888888888888888888888888"),
                ("3.3333333333333333333333333333", "3")],
    }
    for op, cases in pairs.items():
        cases += [(random_decimal(rng), random_decimal(rng)) for _ in range(120)]
        cases += [(random_decimal(rng, 50), random_decimal(rng, 50)) for _ in range(60)]
        # near the top of the range: overflow, or rounding at small scales
        cases += [(random_decimal(rng, 96, 80, 3), random_decimal(rng, 96, 20 if op == "mul" else 80, 3))
                  for _ in range(30)]
        for a, b in cases:
            row(op, a, b, arith(op, a, b))

    cmp_cases = [("10.00", "10"), ("-0", "0"), ("-0.00", "0"), (MAX_TEXT, max_neg),
                 (MAX_TEXT, "79228162514264337593543950334"), ("1.0000000000000000000000000001", "1"),
                 ("-1.0000000000000000000000000001", "-1"), (one28, "0"), ("-" + one28, "-0.00"),
                 ("5", "4.9999999999999999999999999999"), ("-5", "-4.9999999999999999999999999999"),
                 ("7.9228162514264337593543950335", "7.9228162514264337593543950334"),
                 (MAX_TEXT, "7.9228162514264337593543950335"), ("0.1", "0.10"), ("-2", "1"),
                 ("18446744073709551616", "18446744073709551615.999999999")]
    for _ in range(40):
        a = random_decimal(rng, 60)
        b = a + ("" if "." in a else ".") + "0" * rng.randint(1, 12)  # same value, larger scale
        if rng.random() < 0.5 or parse(b) is None or str(parse(b)) != str(D(b)):
            b = random_decimal(rng, 60)
        cmp_cases.append((a, b) if rng.random() < 0.5 else (b, a))
    for a, b in cmp_cases:
        x, y = exact_input(a), exact_input(b)
        row("cmp", a, b, "<" if x < y else (">" if x > y else "="))

    to_double = ["0.1", "1.5", MAX_TEXT, max_neg, "-0.000", one28, "123456.789",
                 "9007199254740993", "9007199254740995", "0.3000000000000000444089209850",
                 "2.2250738585072014", "1.0000000000000000555111512313", "1.0000000000000000555111512312"]
    to_double += [random_decimal(rng) for _ in range(30)]
    for s in to_double:
        row("to_double", s, "", repr(float(exact_input(s))))

    out = pathlib.Path(__file__).resolve().parent.parent / "data" / "decimal_cases.tsv"
    with out.open("w", encoding="utf-8", newline="\n") as f:
        f.write("# Generated by core/tests/tools/gen_decimal_cases.py; do not edit.\n")
        f.write("# op\ta\tb\texpected\n")
        for r in rows:
            f.write("\t".join(r) + "\n")
    print(f"{len(rows)} cases written to {out}")


if __name__ == "__main__":
    main()
