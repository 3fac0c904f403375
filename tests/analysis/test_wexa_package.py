"""The package's import behaviour: public names load their modules lazily,
and importing a submodule never hides the function of the same name."""
import subprocess
import sys

from conftest import child_environment


def test_importing_a_submodule_keeps_the_public_function_of_its_name():
    code = ("import wexa.ccd, wexa.separation, wexa\n"
            "assert callable(wexa.ccd) and callable(wexa.separation), (wexa.ccd, wexa.separation)\n"
            "assert wexa.ccd.__module__ == 'wexa.ccd'\n")
    subprocess.run([sys.executable, "-c", code], check=True, env=child_environment())


def test_the_command_parser_loads_no_data_or_plotting_stack():
    code = ("import sys, wexa.cli\n"
            "wexa.cli.build_parser()\n"
            "heavy = {'pandas', 'matplotlib', '_libwexa'} & set(sys.modules)\n"
            "assert not heavy, heavy\n")
    subprocess.run([sys.executable, "-c", code], check=True, env=child_environment())
