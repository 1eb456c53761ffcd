#!/usr/bin/env python3
"""Checks tools/gen-sbom: the benchmarks' figures and the filter checks made with its documents are only
worth something if the same flags give the same bytes, the document is well-formed Syft JSON, and it
holds several versions of each family the filter thins out."""

import json
import os
import subprocess
import sys
import tempfile
import unittest

GEN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "gen-sbom")


def generate(*args):
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "sbom.json")
        subprocess.run([sys.executable, GEN, *args, "-o", path], check=True, stderr=subprocess.DEVNULL)
        with open(path, "rb") as f:
            return f.read()


def numbers(value):
    if isinstance(value, dict):
        for v in value.values():
            yield from numbers(v)
    elif isinstance(value, list):
        for v in value:
            yield from numbers(v)
    elif isinstance(value, (int, float)) and not isinstance(value, bool):
        yield value


class GenSbomTest(unittest.TestCase):
    def test_same_flags_same_bytes_and_other_seeds_differ(self):
        for flags in (["--size-mb", "1.5", "--seed", "7"], ["--size-mb", "1.5", "--seed", "7", "--pretty"],
                      ["--size-mb", "1.5", "--seed", "7", "--plain-numbers"], ["--many-versions", "30"]):
            with self.subTest(flags=flags):
                self.assertEqual(generate(*flags), generate(*flags))
        self.assertNotEqual(generate("--size-mb", "1.5", "--seed", "7"), generate("--size-mb", "1.5", "--seed", "8"))

    def test_size_members_and_references(self):
        for flags, size in ((["--size-mb", "3"], 3e6), (["--size-mb", "3", "--pretty"], 3e6)):
            with self.subTest(flags=flags):
                text = generate(*flags, "--seed", "3")
                self.assertLess(abs(len(text) - size) / size, 0.05)
                doc = json.loads(text)
                self.assertEqual(list(doc), ["artifacts", "artifactRelationships", "files", "source", "distro",
                                             "descriptor", "schema"])
                ids = [a["id"] for a in doc["artifacts"]] + [f["id"] for f in doc["files"]]
                self.assertEqual(len(ids), len(set(ids)), "ids must be distinct")
                known = set(ids)
                dangling = [r for r in doc["artifactRelationships"] if r["parent"] not in known or r["child"] not in known]
                self.assertEqual(dangling, [])
                for a in doc["artifacts"]:
                    self.assertLessEqual({"id", "name", "version", "type", "foundBy", "locations", "licenses", "cpes",
                                          "purl", "metadataType", "metadata"}, set(a), a["id"])
                kinds = {r["type"] for r in doc["artifactRelationships"]}
                self.assertLessEqual({"contains", "evident-by", "dependency-of", "ownership-by-file-overlap"}, kinds)

    def test_several_versions_of_each_family(self):
        doc = json.loads(generate("--size-mb", "1", "--seed", "1"))
        arts = doc["artifacts"]

        def versions(pred, key=lambda a: a["version"]):
            return {key(a) for a in arts if pred(a)}

        def kernel_rpm(a):
            return a["type"] == "rpm" and a["metadata"].get("sourceRpm", "").startswith(("kernel-5", "kernel-rt-5"))

        cases = {
            "linux-kernel artifacts": versions(lambda a: a["type"] == "linux-kernel"),
            "linux-modules- packages": versions(lambda a: a["name"].startswith("linux-modules-"), lambda a: a["name"]),
            "linux-image-*-amd64 packages": versions(
                lambda a: a["name"].startswith("linux-image-") and a["name"].endswith("-amd64")
                and a["name"] != "linux-image-amd64"),
            "kernel-derived RPMs": versions(kernel_rpm),
            "node binaries": versions(lambda a: a["type"] == "binary" and a["name"] == "node"),
            "python binaries": versions(lambda a: a["type"] == "binary" and a["name"] == "python"),
            "python DEBs": versions(lambda a: a["type"] == "deb" and a["name"].startswith(("python3.", "python2."))),
        }
        for family, found in cases.items():
            with self.subTest(family=family):
                self.assertGreaterEqual(len(found), 2, found)

    def test_numbers_at_the_edges_only_when_asked(self):
        for flags, want in (([], True), (["--plain-numbers"], False)):
            with self.subTest(flags=flags):
                found = list(numbers(json.loads(generate("--size-mb", "1", *flags))))
                self.assertEqual(any(isinstance(n, float) for n in found), want)
                self.assertEqual(any(isinstance(n, int) and n > 2 ** 53 for n in found), want)

    def test_many_versions(self):
        doc = json.loads(generate("--many-versions", "40", "--files-per-version", "3"))
        self.assertEqual([len(doc[k]) for k in ("artifacts", "files", "artifactRelationships")], [40, 120, 120])
        self.assertEqual({a["name"] for a in doc["artifacts"]}, {"node"})
        self.assertEqual(len({a["version"] for a in doc["artifacts"]}), 40)


if __name__ == "__main__":
    unittest.main()
