#!/usr/bin/env python3
"""Build step: makes the page's checklist script, doctor.generated.js, from
its one source in ui/checklist: vocabulary.json (the words, steps and problem
codes) and reasoning.js (the readers and diagnose).

    make_checklist.py CHECKLIST_DIR OUT_FILE --apple-developer-site HOST

The Apple developer site's host is a setting of the build; the frames name it
where the vocabulary writes {appleDeveloperSite}.
"""
import argparse
import json
import os
import sys

MEMBERS = [
    "FORBIDDEN_WORDS", "APPLE_SCREEN_NAMES", "findForbiddenWords", "ACTION_KINDS", "STEP_IDS", "CHECKLIST_STEPS",
    "STATUS_COPY", "SETUP_COPY", "setupProgress", "DEVICE_LABELS", "ACTION_LABELS", "CHECK_AGAIN_AFTER_MS",
    "CHECK_AGAIN", "RETRY_LABEL", "PROBLEM_CODES", "INFERRED_CODES", "PROBLEM_COPY", "isProblemCode", "fillCopy",
    "problemOfBeat", "takesWifiUpdates", "beatFromLocalStatus", "isSameApp", "dayPhrase", "diagnose",
]
FUNCTIONS = {"findForbiddenWords", "setupProgress", "isProblemCode", "fillCopy", "problemOfBeat", "takesWifiUpdates",
             "beatFromLocalStatus", "isSameApp", "dayPhrase", "diagnose"}
ENTRY_KEYS = {"code", "device", "step", "sentence", "stepText", "action", "actionLabel", "secondary",
              "secondaryLabel", "showMeHow", "waits", "hidden"}


def fail(message):
    sys.stderr.write("make_checklist: %s\n" % message)
    sys.exit(1)


def check(v):
    """The vocabulary's own consistency: what a hand edit could break."""
    steps = [s["id"] for s in v["CHECKLIST_STEPS"]]
    codes = v["PROBLEM_CODES"]
    if len(set(codes)) != len(codes):
        fail("a problem code is listed twice")
    if list(v["PROBLEM_COPY"].keys()) != codes:
        fail("PROBLEM_COPY must hold one entry per problem code, in the codes' order")
    for code, e in v["PROBLEM_COPY"].items():
        if e.get("code") != code:
            fail("entry %s names the code %r" % (code, e.get("code")))
        if set(e) - ENTRY_KEYS:
            fail("entry %s has unknown keys %s" % (code, sorted(set(e) - ENTRY_KEYS)))
        if e["step"] not in steps:
            fail("entry %s names the unknown step %s" % (code, e["step"]))
        if e["device"] not in ("computer", "iphone", "both"):
            fail("entry %s names the unknown device %s" % (code, e["device"]))
        for key in ("action", "secondary"):
            if key in e and e[key] not in v["ACTION_KINDS"]:
                fail("entry %s names the unknown action %s" % (code, e[key]))
        if e["action"] == "showMeHow" and not e.get("showMeHow"):
            fail("entry %s shows how without frames" % code)
    for code in v["INFERRED_CODES"]:
        if code not in codes:
            fail("inferred code %s is not a problem code" % code)


def resolve(v, site):
    for e in v["PROBLEM_COPY"].values():
        if e.get("showMeHow") == "TRUST_AGAIN_FRAMES":
            e["showMeHow"] = list(v["TRUST_AGAIN_FRAMES"])
        if isinstance(e.get("showMeHow"), list):
            e["showMeHow"] = [f.replace("{appleDeveloperSite}", site) for f in e["showMeHow"]]
    v["STEP_IDS"] = [s["id"] for s in v["CHECKLIST_STEPS"]]
    return v


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("source")
    ap.add_argument("out")
    ap.add_argument("--apple-developer-site", required=True)
    args = ap.parse_args()
    with open(os.path.join(args.source, "vocabulary.json"), encoding="utf-8") as f:
        vocab = json.load(f)
    with open(os.path.join(args.source, "reasoning.js"), encoding="utf-8") as f:
        reasoning = f.read()
    check(vocab)
    vocab = resolve(vocab, args.apple_developer_site)
    for name in FUNCTIONS:
        if "function %s(" % name not in reasoning:
            fail("reasoning.js does not define %s" % name)

    body = "\n".join("  " + line if line else "" for line in reasoning.rstrip("\n").split("\n"))
    members = ",\n".join("    %s" % (m if m in FUNCTIONS else "%s: VOCABULARY.%s" % (m, m)) for m in MEMBERS)
    out = (
        "// The install checklist of the Velto service, as its own pages have it: the\n"
        "// words never shown, the steps, the status line, every problem code with its\n"
        "// sentence, step and button, and the reasoning that answers where a person\n"
        "// stands with one app. Made by ui/tools/make_checklist.py from ui/checklist;\n"
        "// edit those, not this file.\n"
        "(function (root) {\n"
        "  'use strict';\n\n"
        "  function deepFreeze(v) {\n"
        "    if (v && typeof v === 'object') Object.values(v).forEach(deepFreeze);\n"
        "    return Object.freeze(v);\n"
        "  }\n"
        "  const VOCABULARY = deepFreeze(" + json.dumps(vocab, ensure_ascii=False, indent=2).replace("\n", "\n  ") + ");\n\n"
        + body + "\n\n"
        "  root.VeltoDoctor = Object.freeze({\n" + members + ",\n  });\n"
        "})(typeof window !== 'undefined' ? window : globalThis);\n"
    )
    tmp = args.out + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(out)
    os.replace(tmp, args.out)


if __name__ == "__main__":
    main()
