#!/usr/bin/env python3
"""The totals of an invoice's lines in exact decimal arithmetic.

Reads lines "amount rate_percent" (the amount with two decimals, the rate as
given in percent) and prints the invoice's figures as a VAT-charging biller's
file shows them: "amount <sum>", then per rate in ascending order
"line <rate> <amount> <vat>" (the VAT a gross amount holds, amount * r / (1 + r),
summed per rate and rounded half up to the cent once), then "vat <sum of the
lines' VAT>". A line whose exact VAT lies within 1e-9 cent of a half cent is marked
"near" (a binary computation may round it either way).
"""
import sys
from decimal import Decimal, ROUND_HALF_UP, getcontext

getcontext().prec = 60
CENT = Decimal("0.01")

amount = Decimal(0)
lines = {}
for text in open(sys.argv[1]):
    if not text.strip():
        continue
    a, r = text.split()
    a, r = Decimal(a), Decimal(r)
    amount += a
    share = lines.setdefault(r, [Decimal(0), Decimal(0)])
    share[0] += a
    rate = r / 100
    share[1] += a * rate / (1 + rate)

print("amount", amount.quantize(CENT))
vat = Decimal(0)
for r in sorted(lines):
    a, v = lines[r]
    rounded = v.quantize(CENT, rounding=ROUND_HALF_UP)
    near = abs(abs(v * 100 - (v * 100).to_integral_value(rounding="ROUND_FLOOR")) - Decimal("0.5")) < Decimal("1e-9")
    print("line", r, a.quantize(CENT), rounded, "near" if near else "")
    vat += rounded
print("vat", vat.quantize(CENT))
