"""The kill campaign of bench/kill_nodes.py at its smoke-test size: four nodes over one upload
folder, their runs killed at random moments, then a clean and a second run per node; once on a
board as it stamps, once on a board whose uploads carry its old advertisement, restamped."""
import json
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

CAMPAIGN = Path(__file__).resolve().parents[2] / "bench/kill_nodes.py"


class QuickCampaign(unittest.TestCase):
    options = ()

    @classmethod
    def setUpClass(cls):
        with tempfile.TemporaryDirectory() as scratch:
            figures = Path(scratch) / "figures.json"
            done = subprocess.run([sys.executable, str(CAMPAIGN), "--quick", *cls.options,
                                   "--json", str(figures), "--scratch", scratch],
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=540)
            cls.output = done.stdout.decode(errors="replace")
            cls.figures = json.loads(figures.read_text()) if figures.exists() else None
        print("\n" + cls.output, file=sys.stderr)

    def setUp(self):
        self.assertIsNotNone(self.figures, self.output)

    def test_the_kills_land_inside_stamps_and_outside(self):
        landed = self.figures["kills landed"]
        self.assertGreaterEqual(self.figures["kills"], 40, self.output)
        self.assertGreaterEqual(self.figures["archives"], 160, self.output)
        for step in ("outside an archive", "copy being made", "member being added"):
            self.assertTrue(any(what.endswith(step) for what in landed), (step, landed))

    def test_nothing_is_lost_or_damaged_and_no_hostile_upload_is_touched(self):
        for figure in ("lost or damaged", "hostile changed", "date not kept"):
            self.assertEqual(self.figures[figure], 0, f"{figure}\n{self.output}")

    def test_every_archive_is_stamped_once_and_the_second_runs_change_nothing(self):
        for figure in ("doubled", "unstamped", "entries the second runs changed"):
            self.assertEqual(self.figures[figure], 0, f"{figure}\n{self.output}")

    def test_nothing_is_left(self):
        self.assertEqual(self.figures["files left list"], [], self.output)


class QuickRestampCampaign(QuickCampaign):
    """The uploads came stamped with the board's old advertisement (one old copy or two, or
    none): each ends with the new copy alone, whatever the kills hit."""
    options = ("--restamp",)

    def test_no_old_copy_is_left_beside_the_new_one(self):
        self.assertTrue(self.figures["restamp"], self.output)
        self.assertEqual(self.figures["old copies left"], 0, self.output)


if __name__ == "__main__":
    unittest.main()
