#!/usr/bin/env python3
# bench/milter_bench.py BUILD DICTIONARY FOLDER... : what qxmilter costs Postfix.
# Two private Postfix instances (tests/support/postfix_lab.py), one with
# qxmilter in its path and one without, take the same messages (every file
# of the folders), REPEATS rounds (default 5). A round has two passes, each
# with one client and one connection per instance. The first interleaves the
# instances message by message (which goes first alternates), so that both
# are timed under the same load at the same moments: per instance the median
# time of one SMTP transaction (MAIL FROM to the answer to the end of the
# data, in which the milter does all its work), and the difference of the
# two medians. The second sends the round to one instance after the other
# (which goes first alternates by round) and takes the time until every
# message lies in the Maildir, per message. It prints the medians of the
# rounds as "key value" lines for bench/compare, with the load average
# before and after. Needs root (Postfix).
import os
import statistics
import sys
import tempfile
import time

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(SOURCE, "tests", "support"))
import postfix_lab  # noqa: E402
from postfix_lab import PostfixLab  # noqa: E402


def messages(folders):
    texts = []
    for folder in folders:
        for name in sorted(os.listdir(folder)):
            with open(os.path.join(folder, name), "rb") as message:
                texts.append(postfix_lab.smtp_form(message.read()))
    return texts


def transaction(client, recipient, data):
    """The seconds of one transaction, and whether it was refused."""
    begin = time.perf_counter()
    try:
        client.sendmail("bench@client.test", [recipient], data)
        refused = False
    except Exception:   # noqa: BLE001 - a refused message is counted, not fatal
        refused = True
    return time.perf_counter() - begin, refused


def interleaved_pass(labs, texts, round_number):
    """Per instance: the median transaction in milliseconds and the refused count."""
    clients = [lab.client() for lab in labs]
    befores = [len(lab.delivered()) for lab in labs]
    times = [[] for _ in labs]
    refused = [0 for _ in labs]
    for number, data in enumerate(texts):
        order = range(len(labs)) if number % 2 == 0 else reversed(range(len(labs)))
        for which in order:
            seconds, failed = transaction(clients[which], "i%d-%d@qx.test" % (round_number, number),
                                          data)
            times[which].append(seconds)
            refused[which] += failed
    for client in clients:
        client.quit()
    for lab, before, count in zip(labs, befores, refused):
        if not lab.wait_delivered(before + len(texts) - count, 300):
            raise postfix_lab.LabError("not every message was delivered" + lab.postfix_log_tail())
    return [statistics.median(t) * 1000 for t in times], refused


def one_round(lab, texts, round_number):
    before = len(lab.delivered())
    client = lab.client()
    times = []
    refused = 0
    started = time.perf_counter()
    for number, data in enumerate(texts):
        seconds, failed = transaction(client, "r%d-%d@qx.test" % (round_number, number), data)
        times.append(seconds)
        refused += failed
    client.quit()
    if not lab.wait_delivered(before + len(texts) - refused, 300):
        raise postfix_lab.LabError("not every message was delivered" + lab.postfix_log_tail())
    total = time.perf_counter() - started
    return statistics.median(times) * 1000, total * 1000 / len(texts), refused


def main():
    if len(sys.argv) < 4:
        print("usage: bench/milter_bench.py BUILD DICTIONARY FOLDER...", file=sys.stderr)
        return 2
    if os.geteuid() != 0:
        print("milter_bench: needs root (Postfix's master)", file=sys.stderr)
        return 1
    build, dictionary = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    texts = messages(sys.argv[3:])
    repeats = int(os.environ.get("REPEATS", "5"))
    labs = {}
    roots = []
    try:
        for name, with_milter in (("without", False), ("with", True)):
            root = tempfile.mkdtemp(prefix="qxmilter-bench-")
            roots.append(root)
            lab = PostfixLab(root, build, with_milter=with_milter)
            lab.setup()
            labs[name] = lab
            lab.start_postfix()
            if with_milter:
                own = os.path.join(lab.qx, "dictionary.txt")
                with open(dictionary, "rb") as source, open(own, "wb") as target:
                    target.write(source.read())
                os.chmod(own, 0o644)
                lab.set_dword("Bayesian Markup Status", 0)
                lab.start_milter(own)
        load_before = os.getloadavg()
        names = list(labs)
        accepts = {name: [] for name in names}
        added = []
        results = {name: [] for name in names}
        refused = {name: 0 for name in names}
        for round_number in range(repeats):
            medians, counts = interleaved_pass([labs[name] for name in names], texts, round_number)
            for name, median, count in zip(names, medians, counts):
                accepts[name].append(median)
                refused[name] = max(refused[name], count)
            added.append(medians[names.index("with")] - medians[names.index("without")])
            order = names if round_number % 2 == 0 else names[::-1]
            for name in order:
                results[name].append(one_round(labs[name], texts, round_number))
                refused[name] = max(refused[name], results[name][-1][2])
        load_after = os.getloadavg()
        print("messages %d" % len(texts))
        print("rounds %d" % repeats)
        for name in names:
            print("%s_accept_ms %.3f" % (name, statistics.median(accepts[name])))
            print("%s_delivered_ms %.3f" % (name, statistics.median(r[1] for r in results[name])))
            print("%s_refused %d" % (name, refused[name]))
        print("added_accept_ms %.3f" % statistics.median(added))
        print("load_before %.2f/%.2f/%.2f" % load_before)
        print("load_after %.2f/%.2f/%.2f" % load_after)
    finally:
        for lab in labs.values():
            lab.cleanup()
        for root in roots:
            postfix_lab.shutil.rmtree(root, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
