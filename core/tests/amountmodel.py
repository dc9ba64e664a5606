#!/usr/bin/env python3
"""An independent model of the invoice amounts, the judge of the amount tests.

It is written from the published rules of the amounts, not from the engine:
the sign and magnitude a service is stored with, the tariff table filling a
unit or unit factor that is 0, the cent and five-cent rounding, the storno
sign, the tolerance of a given amount, the VAT lines (merged by rate, sorted,
collapsed without a VAT number), the balance (amount, obligations, prepaid,
reminder, due) and the refusals of a credit advice (414) and of a prepaid
amount under tiers payant (413) when the 4.50 file is written.

  amountmodel.py generate COUNT SEED TABLE > cases.txt
  amountmodel.py judge cases.txt results.txt TABLE

`generate` writes COUNT invoices (one block of lines each) that the test's
driver builds through the interface; the driver writes what the engine
answered (getters, GetBalance, GetXML's status and abort text, and the
written file's figures read with libxml2) to results.txt. `judge` computes
every figure again and prints each difference; it exits 1 when there is one.
TABLE is the tariff table of the other-tariff validator (tariff;code;unit;factor;...).
"""

import math
import random
import sys

# ---------------------------------------------------------------- rounding


def cents_of(amount):
    """Whole cents, half a cent (and a little) away from zero, cut toward zero."""
    x = amount * 100.0
    x = x + 0.5000001 if amount > 0 else x - 0.5000001
    return int(x)


def r2(amount):
    """The cent amount: the double nearest to cents / 100, nothing added; 0 cents give 0."""
    c = cents_of(amount)
    return 0.0 if c == 0 else c / 100


def r5(amount):
    """The five-cent amount: the last cent digit 0-2 down, 3-7 to 5, 8-9 up."""
    c = cents_of(amount)
    last = int(math.fmod(c, 10))
    mag = abs(last)
    adj = 0 if mag <= 2 else (5 if mag <= 7 else 10)
    if last < 0:
        adj = -adj
    r = c - last + adj
    return 0.0 if r == 0 else r / 100


def money(value):
    """Two decimals, the value moved 1e-7 away from zero first (0 counts as positive)."""
    nudged = value + (1e-7 if value >= 0 else -1e-7)
    return "%.2f" % nudged


def entered_amount(value):
    """A prepaid or reminder amount as the setters keep it: its money text read back."""
    return float(money(value))


# ---------------------------------------------------------------- the tariff table


def read_table(path):
    rows = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith("#") or line.startswith("@"):
                continue
            fields = [x.strip() for x in line.split(";")]
            rows[(fields[0], fields[1])] = (float(fields[2]), float(fields[3]))
    return rows


# ---------------------------------------------------------------- generation

# The expected GetXML answer of an invoice whose every service was refused:
# the refusal of an invoice without a service (318), which names it.
NO_SERVICE = 318 + 513

VAT_RATES = [0.0, 2.6, 3.8, 8.1, 0.026, 0.038, 0.081, 7.7, 2.5, 0.077, -1.0, 2.6001]
OBLIGATIONS = [0, 1, 2]  # automatic, yes, no


def generate(count, seed, table):
    rnd = random.Random(seed)
    codes = sorted(k for k in table if k[0] == "590")
    out = []
    for n in range(count):
        storno = rnd.random() < 0.2
        payant = rnd.random() < 0.3
        vat_number = rnd.random() < 0.6
        prepaid = 0.0 if rnd.random() < 0.6 else round(rnd.uniform(0, 300), rnd.choice([0, 2, 3]))
        if payant and rnd.random() < 0.7:
            prepaid = rnd.choice([0.0, 0.01])
        reminder = rnd.random() < 0.25
        level = rnd.randint(1, 3)
        remamount = round(rnd.uniform(0, 50), rnd.choice([0, 2, 3])) if reminder else 0.0
        out.append("INVOICE %d %d %d %d %r %d %d %r" % (n, storno, payant, vat_number, prepaid, reminder, level,
                                                        remamount))
        for i in range(rnd.randint(1, 6)):
            ref = "S%d" % i
            vat = rnd.choice(VAT_RATES)
            oblig = rnd.choice(OBLIGATIONS)
            sign = lambda: rnd.choice([1.0, 1.0, -1.0])
            q = sign() * rnd.choice([1.0, 2.0, 3.0, 0.5, 10.0, 12.0, 1.25])
            if rnd.random() < 0.5:
                # A tariff of the table: unit and unit factor given or left to the table (0 or -0.0).
                tariff, code = rnd.choice(codes)
                u = rnd.choice([0.0, -0.0, 0.0, sign() * rnd.choice([5.0, 4.5, 2.35])])
                uf = rnd.choice([0.0, -0.0, 0.0, sign() * rnd.choice([1.0, 0.89, 1.05])])
                ef = rnd.choice([1.0, 1.0, 0.9, 1.1, -1.0, 0.5])
                amount = 0.0
            else:
                # A tariff without a validator: every factor as given (zero ones too), an amount given
                # now and then, near the computed one or (rarely) too far from it.
                tariff, code = "999", "X%d" % rnd.randint(1, 99)
                u = sign() * rnd.choice([25.5, 80.0, 10.15, 3.333, 0.07, 123.45])
                if rnd.random() < 0.05:
                    u = rnd.choice([0.0, -0.0])
                uf = sign() * rnd.choice([1.0, 0.92, 1.0, 0.83])
                ef = rnd.choice([1.0, 1.0, 0.9, -1.0, 1.15])
                amount = 0.0
                if rnd.random() < 0.3:
                    s = stored_sign(q, u, uf, ef)
                    computed = r2(abs(ef) * abs(uf) * abs(u) * s * abs(q))
                    delta = rnd.choice([0.0, 0.01, -0.02, 0.024, 0.05])
                    amount = round(computed + delta, 2)
            out.append("SERVICE %s %s %s %r %r %r %r %r %r %d" % (ref, tariff, code, q, u, uf, ef, amount, vat,
                                                                  oblig))
        out.append("END")
    return "\n".join(out) + "\n"


# ---------------------------------------------------------------- the rules


def stored_sign(q, u, uf, ef):
    """The sign of a service: the product of the signs of the factors given; 0 carries none."""
    negative = False
    for f in (q, u, uf, ef):
        if f != 0 and math.copysign(1.0, f) < 0:
            negative = not negative
    return -1.0 if negative else 1.0


def stored_vat_rate(rate):
    if rate < 0:
        return 0.0
    if rate >= 1:
        return rate * 0.01
    return rate


class Service:
    pass


def add_service(fields, table):
    """The stored service of AddService, or None with the refusal's status."""
    ref, tariff, code = fields[0], fields[1], fields[2]
    q, u, uf, ef, amount, vat = (float(x) for x in fields[3:9])
    oblig = int(fields[9])
    s = Service()
    s.ref, s.tariff, s.code = ref, tariff, code
    sign = stored_sign(q, u, uf, ef)
    s.q = 0.0 if q == 0 else sign * abs(q)
    s.u, s.uf, s.ef = abs(u), abs(uf), abs(ef)
    row = table.get((tariff, code))
    if row:
        if s.u == 0:
            s.u = row[0]
        if s.uf == 0:
            s.uf = row[1]
    s.vat = stored_vat_rate(vat)
    s.oblig = 1 if oblig == 0 else oblig
    computed = r2(s.ef * s.uf * s.u * s.q)
    if amount == 0:
        s.amount = computed
    elif abs(amount - computed) > 0.0250001:
        return None, 241 + 513
    else:
        s.amount = amount
    return s, 0


def with_sign_of(amount, q):
    return math.copysign(abs(amount), -1.0 if q < 0 else 1.0)


class Invoice:
    pass


def compute(inv):
    """Finalize: the line amounts with the storno sign, the VAT lines and the balance."""
    s = -1.0 if inv.storno else 1.0
    for sv in inv.services:
        sv.q = s * sv.q
        g = r2(with_sign_of(sv.amount, sv.q))
        sv.amount = r2(sv.ef * sv.uf * sv.u * sv.q)
        if not abs(g - sv.amount) >= 0.0250001:
            sv.amount = g
    prepaid = s * inv.prepaid_entered
    reminder = s * inv.reminder_entered if inv.reminder else 0.0

    # Money in whole cents: every sum adds counts of cents; a VAT line's VAT is summed as
    # computed and rounded once.
    vat_lines = []  # [rate, vat, amount in cents], ascending rate
    pos5 = pos7 = 0
    obl5 = obl7 = 0
    # The paramedical list (tariff 590) before the list of other tariffs.
    for group in ("590", "999"):
        for sv in inv.services:
            if sv.tariff != group:
                continue
            c = cents_of(sv.amount)
            a = c / 100
            r = sv.vat
            if r > 1.0:
                r *= 0.01
            t = (1 - 1 / (r + 1)) * a
            for line in vat_lines:
                if abs(line[0] - r) <= 0.0001001:
                    line[1] += t
                    line[2] += c
                    break
            else:
                vat_lines.append([r, t, c])
                vat_lines.sort(key=lambda x: x[0])
            if group == "590":
                pos5 += c
                if sv.oblig != 2:
                    obl5 += c
            else:
                pos7 += c
                if sv.oblig != 2:
                    obl7 += c
    for line in vat_lines:
        line[1] = r2(line[1])
    amount = (pos5 + pos7) / 100
    obligatory = (obl5 + obl7) / 100
    due = r5((cents_of(reminder) + cents_of(amount) - cents_of(prepaid)) / 100)
    vat_sum = sum(cents_of(line[1]) for line in vat_lines) / 100
    credit = amount > 0.0000001 if inv.storno else amount < -0.0000001
    inv.balance = [amount, obligatory, prepaid, reminder, due, vat_sum]
    inv.credit = credit
    for line in vat_lines:
        line[2] = line[2] / 100
    inv.vat_lines_full = [list(x) for x in vat_lines]
    # Without a VAT number the lines collapse into one of rate 0.
    if not inv.vat_number and vat_lines:
        total = sum(cents_of(line[2]) for line in vat_lines)
        vat_lines = [[0.0, 0.0, total / 100]]
    inv.vat_lines = vat_lines


def read_cases(path, table):
    invoices = []
    inv = None
    with open(path) as f:
        for line in f:
            fields = line.split()
            if not fields:
                continue
            if fields[0] == "INVOICE":
                inv = Invoice()
                inv.id = int(fields[1])
                inv.storno = fields[2] == "1"
                inv.payant = fields[3] == "1"
                inv.vat_number = fields[4] == "1"
                inv.prepaid_entered = entered_amount(float(fields[5]))
                inv.reminder = fields[6] == "1"
                inv.level = int(fields[7])
                inv.reminder_entered = entered_amount(float(fields[8]))
                inv.services = []
                inv.add_status = {}
            elif fields[0] == "SERVICE":
                sv, status = add_service(fields[1:], table)
                inv.add_status[fields[1]] = status
                if sv:
                    inv.services.append(sv)
            elif fields[0] == "END":
                compute(inv)
                if inv.credit:
                    inv.getxml = 414 + 513
                elif inv.payant and cents_of(inv.balance[2]) != 0:
                    # The 4.50 tiers payant balance cannot hold the cent the due counts.
                    inv.getxml = 413 + 513
                elif not inv.services:
                    # The schema asks for at least one service (and one VAT rate): no file.
                    inv.getxml = NO_SERVICE
                else:
                    inv.getxml = 0
                invoices.append(inv)
    return invoices


def read_results(path):
    results = {}
    cur = None
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            fields = line.split(" ")
            kind = fields[0]
            if kind == "INVOICE":
                cur = {"add": {}, "vat": [], "service": {}, "xvat": [], "xservice": {}, "xbalance": None,
                       "finalize": None, "balance": None, "getxml": None}
                results[int(fields[1])] = cur
            elif kind == "ADD":
                cur["add"][fields[1]] = int(fields[2])
            elif kind == "FINALIZE":
                cur["finalize"] = int(fields[1])
            elif kind == "BALANCE":
                cur["balance"] = [float(x) for x in fields[1:7]]
            elif kind == "VAT":
                cur["vat"].append([float(x) for x in fields[1:3]])
            elif kind == "SERVICE":
                cur["service"][fields[1]] = [float(x) for x in fields[2:7]]
            elif kind == "GETXML":
                cur["getxml"] = (int(fields[1]), " ".join(fields[2:]))
            elif kind == "XBALANCE":
                cur["xbalance"] = fields[1:]
            elif kind == "XVAT":
                cur["xvat"].append(fields[1:4])
            elif kind == "XSERVICE":
                cur["xservice"][fields[1]] = fields[2:7]
    return results


def close(a, b, tol=1e-6):
    return abs(a - b) <= tol


def percent_text(rate):
    """The vat_rate attribute: percent, at most 15 significant digits, no trailing zeros."""
    p = rate * 100 if rate < 1 else rate
    if p < 0:
        p = 0.0
    text = "%.15g" % p
    return text


def judge(cases_path, results_path, table):
    invoices = read_cases(cases_path, table)
    results = read_results(results_path)
    diffs = []

    def diff(inv, what, expected, got):
        diffs.append("invoice %d: %s: model %s, engine %s" % (inv.id, what, expected, got))

    names = ["amount", "obligations", "prepaid", "reminder", "due", "vat"]
    for inv in invoices:
        res = results.get(inv.id)
        if res is None:
            diff(inv, "results", "present", "missing")
            continue
        for ref, status in inv.add_status.items():
            if res["add"].get(ref) != status:
                diff(inv, "AddService %s" % ref, status, res["add"].get(ref))
        if res["finalize"] != 0:
            diff(inv, "Finalize", 0, res["finalize"])
            continue
        expected_balance = list(inv.balance)
        if not inv.vat_number:
            expected_balance[5] = 0.0
        for name, e, g in zip(names, expected_balance, res["balance"]):
            if not close(e, g):
                diff(inv, "GetBalance " + name, repr(e), repr(g))
        if len(inv.vat_lines) != len(res["vat"]):
            diff(inv, "VAT lines", inv.vat_lines, res["vat"])
        else:
            for line, got in zip(inv.vat_lines, res["vat"]):
                if not close(line[1], got[0]) or not close(line[0], got[1], 1e-12):
                    diff(inv, "VAT line", (line[1], line[0]), got)
        for sv in inv.services:
            got = res["service"].get(sv.ref)
            expected = [sv.q, sv.u, sv.uf, sv.ef, sv.amount]
            if got is None or not all(close(e, g) for e, g in zip(expected, got)):
                diff(inv, "service %s (quantity, unit, unit factor, external factor, amount)" % sv.ref, expected,
                     got)
        status, abort = res["getxml"]
        if inv.getxml == NO_SERVICE and "keine Leistung" not in abort:
            diff(inv, "GetXML text of an invoice without a service", "keine Leistung", abort)
        if status != inv.getxml:
            diff(inv, "GetXML status", inv.getxml, "%d %s" % (status, abort))
            continue
        if status == 414 + 513:
            want = "(amount=%s)" % money(inv.balance[0])
            if want not in abort:
                diff(inv, "text of 414", want, abort)
        if status == 413 + 513:
            want = "(prepaidAmount=%s)" % money(abs(inv.balance[2]))
            if want not in abort:
                diff(inv, "text of 413", want, abort)
        if status != 0:
            continue
        xb = res["xbalance"]
        amount, obligatory, prepaid, reminder, due, vat_sum = inv.balance
        expected = [money(amount),
                    # Written whenever the due counts it: left out only at zero cents.
                    money(prepaid) if (not inv.payant and cents_of(prepaid) != 0) else "-",
                    money(reminder) if cents_of(reminder) != 0 else "-",
                    money(obligatory), money(due),
                    money(vat_sum) if inv.vat_number else "0"]
        if xb is None or xb[:6] != expected:
            diff(inv, "file balance (amount, prepaid, reminder, obligations, due, vat)", expected, xb)
        if len(inv.vat_lines) != len(res["xvat"]):
            diff(inv, "file VAT lines", inv.vat_lines, res["xvat"])
        else:
            for line, got in zip(inv.vat_lines, res["xvat"]):
                expected = [money(line[1]), percent_text(line[0]), money(line[2])]
                if got[0] != expected[0] or got[2] != expected[2] or not close(float(got[1]), float(expected[1]),
                                                                               1e-9):
                    diff(inv, "file VAT line", expected, got)
        for sv in inv.services:
            got = res["xservice"].get(sv.ref)
            if got is None:
                diff(inv, "file service %s" % sv.ref, "present", "missing")
                continue
            if got[4] != money(sv.amount):
                diff(inv, "file service %s amount" % sv.ref, money(sv.amount), got[4])
            # The file tells one story: its factors multiply to its amount (a given amount may
            # differ by up to 2.5 cents), sign included where the product is more than that.
            product = 1.0
            for x in got[0:4]:
                product *= float(x)
            if abs(product - float(got[4])) > 0.0250001 + 0.005 or (
                    abs(product) > 0.03 and (product < 0) != (float(got[4]) < 0)):
                diff(inv, "file service %s factors against amount" % sv.ref, got[4], got[0:4])
    for d in diffs[:200]:
        print(d)
    print("%d invoices judged, %d differences" % (len(invoices), len(diffs)))
    return 1 if diffs else 0


def main(argv):
    if len(argv) == 5 and argv[1] == "generate":
        sys.stdout.write(generate(int(argv[2]), int(argv[3]), read_table(argv[4])))
        return 0
    if len(argv) == 5 and argv[1] == "judge":
        return judge(argv[2], argv[3], read_table(argv[4]))
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
