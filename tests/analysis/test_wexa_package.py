"""The package's import behaviour: public names load their modules lazily,
and importing a submodule never hides the function of the same name."""
import subprocess
import sys

from conftest import child_environment


def test_no_module_shadows_a_public_function():
    # Modules whose function is public under the same name are private
    # (wexa._ccd holds wexa.ccd), so importing every module of the package
    # leaves each public name what it was.
    code = ("import pkgutil, importlib, wexa\n"
            "public = {name: getattr(wexa, name) for name in wexa.__all__}\n"
            "for module in pkgutil.iter_modules(wexa.__path__[:1]):\n"
            "    if module.name != '__main__':\n"
            "        importlib.import_module('wexa.' + module.name)\n"
            "assert all(getattr(wexa, name) is value for name, value in public.items())\n"
            "assert callable(wexa.ccd) and callable(wexa.separation) and callable(wexa.trajectories)\n")
    subprocess.run([sys.executable, "-c", code], check=True, env=child_environment())


def test_the_command_parser_loads_no_data_or_plotting_stack():
    code = ("import sys, wexa.cli\n"
            "wexa.cli.build_parser()\n"
            "heavy = {'pandas', 'matplotlib', '_libwexa'} & set(sys.modules)\n"
            "assert not heavy, heavy\n")
    subprocess.run([sys.executable, "-c", code], check=True, env=child_environment())
