"""The scan report file, byte for byte, against fixtures in testdata/: one successful diagnostics run and
one run whose two attempts fail. Values that depend on the clock (start times, elapsed and measured
seconds, the SBOM file's Unix-second name, durations and shares in the diagnosis) are replaced by
placeholders first; everything else, layout included, must match exactly.

ORV_UPDATE_FIXTURES=1 rewrites the fixtures from the current output (review the difference)."""

import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from orvtest import LOG_DIR, E2ETest, main  # noqa: E402
from scan_cases import SBOM_FIXTURE, scan_case  # noqa: E402

TESTDATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "testdata")
DURATION = r"(?:\d+h\d+m\d+s|\d+m\d+s|\d+s)"


def normalise(text):
    text = re.sub(r'("started_at": )"[^"]*"', r'\1"<time>"', text)
    text = re.sub(r'("(?:elapsed|indexing|cataloging)_seconds": )[0-9.e+-]+', r"\1<seconds>", text)
    text = re.sub(r'("directory": "[^"]*",\n\s+"seconds": )[0-9.e+-]+', r"\1<seconds>", text)
    text = re.sub(r"sbom-\d+\.json", "sbom-<unix-seconds>.json", text)
    text = re.sub(r"(?:after|took|remaining|about|whole run,) " + DURATION,
                  lambda m: m.group(0).rsplit(" ", 1)[0] + " <duration>", text)
    text = re.sub(r", \d+% of the run\.", ", <share>% of the run.", text)
    text = re.sub(r"( at )" + DURATION + "( over )", r"\1<duration>\2", text)
    return text


class ReportFileTest(E2ETest):
    def check_fixture(self, res, name):
        names = [n for n in res.files(LOG_DIR) if n.endswith("-report.json")]
        self.assertEqual(len(names), 1, res.describe())
        got = normalise(res.read(f"{LOG_DIR}/{names[0]}"))
        path = os.path.join(TESTDATA, name)
        if os.environ.get("ORV_UPDATE_FIXTURES"):
            with open(path, "w", encoding="utf-8") as f:
                f.write(got)
        with open(path, encoding="utf-8") as f:
            self.assertEqual(got, f.read())

    def test_successful_diagnostics_run(self):
        # Walking for about 0.5 s, two files 0.6 s apart in one directory, a third file 0.3 s before the
        # end, two catalogers whose lines put the start of cataloging at least 0.2 s in, one collector
        # line, then the SBOM.
        syft = {"steps": [
            {"print": "[0000] DEBUG indexing filetree path=/"},
            {"sleep": 0.5},
            {"lines": ["[0001] TRACE parsing file contents path=/usr/lib/python3/dist-packages/a/METADATA",
                       "[0001] TRACE parsing file contents path=\"/usr/lib/python3/dist-packages/b/METADATA\""],
             "delay": 0.6},
            {"print": "[0002] TRACE parsing file contents path=/var/lib/dpkg/status size=4096"},
            {"sleep": 0.3},
            {"lines": ["[0002]  INFO task completed task=python-installed-package-cataloger elapsed=1.5s",
                       "[0002]  INFO task completed task=dpkg-db-cataloger elapsed=\"700ms\"",
                       "gc 7 @1.9s 3%: 0.02+1.1+0.01 ms clock, 0.1+0.2/0.9/0+0.06 ms cpu, 40->42->21 MB, 43 MB goal, "
                       "0 MB stacks, 0 MB globals, 2 P"]},
            {"sbom": SBOM_FIXTURE}]}
        case = scan_case(self, syft, {"exclude": ["./srv/archive/**"]})
        case.meminfo(16 * 1024 * 1024, 10 * 1024 * 1024).cpus(0, 1)
        res = case.run_scanner("--timeout-minutes", "30", "--diagnostics")
        self.assertEqual(res.problems(), [], res.describe())
        self.check_fixture(res, "report_diagnostics_success.json")

    def test_failed_run(self):
        # One cataloger finishes 0.3 s in, the run fails a second later: both attempts have a walking and
        # cataloging split, whatever the machine's speed.
        syft = {"steps": [{"sleep": 0.3}, {"print": "[0000]  INFO task completed task=rpm-db-cataloger elapsed=0s"},
                          {"sleep": 1}, {"print": "syft: could not read the root filesystem"}], "exit": 1}
        case = scan_case(self, syft, {"exclude": ["./srv/archive/**"]})
        case.meminfo(16 * 1024 * 1024, 10 * 1024 * 1024).cpus(0, 1)
        res = case.run_scanner("--timeout-minutes", "30")
        self.assertExit(res, 1)
        self.check_fixture(res, "report_failed.json")


if __name__ == "__main__":
    main()
