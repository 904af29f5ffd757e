#!/usr/bin/env python3
"""Builds the English translation: lupdate gathers the keys of the code's translated texts,
this script fills in their English texts, lrelease compiles the result.

The English text stands beside its key in the code: the translator comment ("//: text" on
the line before the call, lupdate's extracomment) or, where there is none, the
disambiguation. A key without either keeps its key as its text, and is named on standard
error so that it gets its English text.
    usage: english.py LUPDATE LRELEASE WORK-DIR OUT.qm SOURCE-DIR...
"""
import os
import re
import subprocess
import sys
import xml.etree.ElementTree as ET

KEY = re.compile(r"^(?=.*[A-Z]{2})[A-Z0-9_%]+$")


def english(message):
    for tag in ("extracomment", "comment"):
        node = message.find(tag)
        if node is not None and node.text and node.text.strip():
            text = node.text.strip()
            # A text in double quotes keeps its blanks ("Subject: ").
            if len(text) >= 2 and text[0] == '"' and text[-1] == '"':
                text = text[1:-1]
            return text
    return None


def from_key(key):
    """The words of a key such as TO_SHARED_FOLDER, as a sentence: "To shared folder"."""
    words = " ".join(part for part in key.split("_") if part).lower()
    return words[:1].upper() + words[1:]


def main(source, target):
    tree = ET.parse(source)
    missing = []
    for context in tree.getroot().iter("context"):
        name = context.findtext("name", "")
        for message in context.iter("message"):
            key = message.findtext("source", "")
            text = english(message)
            if text is None:
                missing.append(f"{name}: {key}")
                text = from_key(key) if KEY.match(key) else key
            translation = message.find("translation")
            if translation is None:
                translation = ET.SubElement(message, "translation")
            translation.attrib.pop("type", None)
            numerus = translation.findall("numerusform")
            if message.get("numerus") == "yes":
                for form in numerus:
                    translation.remove(form)
                # English has two forms; one text serves both.
                for _ in range(2):
                    ET.SubElement(translation, "numerusform").text = text
            else:
                translation.text = text
    if missing:
        print(f"english.py: {len(missing)} keys without an English text beside them read as their words,"
              f" e.g. {missing[0]}", file=sys.stderr)
    tree.write(target, encoding="utf-8", xml_declaration=True)


def run(command):
    # lupdate's notes on calls it cannot read are noise in a build; they show when it fails.
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if done.returncode != 0:
        sys.exit(f"english.py: {command[0]} failed:\n{done.stdout}")


if __name__ == "__main__":
    if len(sys.argv) < 6:
        sys.exit("usage: english.py LUPDATE LRELEASE WORK-DIR OUT.qm SOURCE-DIR...")
    lupdate, lrelease, work, qm = sys.argv[1:5]
    keys = os.path.join(work, "quv4_en.keys.ts")
    filled = os.path.join(work, "quv4_en.ts")
    if os.path.exists(keys):
        os.remove(keys)
    run([lupdate, "-silent", "-locations", "none", "-no-obsolete", "-extensions", "cpp,h",
         "-target-language", "en", *sys.argv[5:], "-ts", keys])
    main(keys, filled)
    os.makedirs(os.path.dirname(qm), exist_ok=True)
    run([lrelease, "-silent", filled, "-qm", qm])
