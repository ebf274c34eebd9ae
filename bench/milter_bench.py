#!/usr/bin/env python3
# bench/milter_bench.py BUILD DICTIONARY FOLDER... : what qxmilter costs Postfix.
# Two private Postfix instances (tests/support/postfix_lab.py), one with
# qxmilter in its path and one without, take the same messages (every file
# of the folders) in turns, REPEATS rounds each (default 5): one client, one
# connection, one message after the other. Per round it takes the median time
# of one SMTP transaction (MAIL FROM to the answer to the end of the data,
# in which the milter does all its work) and the time until every message of
# the round lies in the Maildir, per message; it prints the medians of the
# rounds as "key value" lines for bench/compare. Needs root (Postfix).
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


def one_round(lab, texts, round_number):
    before = len(lab.delivered())
    client = lab.client()
    times = []
    refused = 0
    started = time.perf_counter()
    for number, data in enumerate(texts):
        begin = time.perf_counter()
        try:
            client.sendmail("bench@client.test", ["r%d-%d@qx.test" % (round_number, number)], data)
        except Exception:   # noqa: BLE001 - a refused message is counted, not fatal
            refused += 1
        times.append(time.perf_counter() - begin)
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
        results = {name: [] for name in labs}
        for round_number in range(repeats):
            for name, lab in labs.items():
                results[name].append(one_round(lab, texts, round_number))
        print("messages %d" % len(texts))
        for name, rounds in results.items():
            print("%s_accept_ms %.3f" % (name, statistics.median(r[0] for r in rounds)))
            print("%s_delivered_ms %.3f" % (name, statistics.median(r[1] for r in rounds)))
            print("%s_refused %d" % (name, max(r[2] for r in rounds)))
    finally:
        for lab in labs.values():
            lab.cleanup()
        for root in roots:
            postfix_lab.shutil.rmtree(root, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
