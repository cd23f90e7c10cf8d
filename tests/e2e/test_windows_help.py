# test_windows_help.py - "kadromix /?" is how Windows users ask a console
# program for its help: it must print the same help as --help, wherever it
# stands before "--", and a "/?" after "--" is a level name like any other.
#
# Relies on kadromix_harness for running the tool (under wine through
# KADROMIX_TOOL_PREFIX, as .ci/windows.sh runs it); only the Windows build
# takes "/?" for the help, so the module skips itself for any other.
import unittest

from kadromix_harness import ToolTestCase, tool_path


def setUpModule():
    if not tool_path().lower().endswith(".exe"):
        raise unittest.SkipTest("the tool under test is not the Windows build")


class SlashQuestionMarkTest(ToolTestCase):
    def test_asks_for_the_help(self):
        help_text = self.run_here(["--help"])
        self.assertEqual(help_text.returncode, 0)
        self.assertTrue(help_text.text().startswith("Usage: kadromix "), help_text.text())
        for case, args in (("alone", ["/?"]), ("after a form", ["--list", "/?"]),
                           ("after a level", ["GAME01.DAT", "/?"])):
            with self.subTest(case):
                run = self.run_here(args)
                self.assertEqual((run.stdout, run.stderr, run.returncode), (help_text.stdout, b"", 0))

    def test_after_double_dash_it_is_a_level(self):
        run = self.run_here(["--list", "--", "/?"])
        self.assertEqual(run.returncode, 1)
        self.assertEqual(run.stdout, b"")
        self.assertIn(b"kadromix: /?: cannot open", run.stderr)


if __name__ == "__main__":
    unittest.main()
