"""The toolkit's public faces: every public module says what it exports, and documents it."""

from __future__ import annotations

import importlib
import inspect
import os
import pkgutil
import re
from collections.abc import Iterator
from types import ModuleType
from typing import Any, Callable

import pytest

import tyvo_tools

_SECTION = re.compile(r"^(\w[\w ]*)\n-{3,}\s*$", re.MULTILINE)


def _public_modules(path: list[str], prefix: str) -> Iterator[str]:
    """Names of the public modules under `path`, found on disk so that an import error fails its own case."""
    for info in pkgutil.iter_modules(path):
        if info.name.startswith("_"):
            continue
        name = prefix + info.name
        yield name
        if info.ispkg:
            yield from _public_modules([os.path.join(str(getattr(info.module_finder, "path", "")), info.name)],
                                       name + ".")


PUBLIC_MODULES = ["tyvo_tools", *_public_modules(list(tyvo_tools.__path__), "tyvo_tools.")]


def _sections(doc: str) -> dict[str, list[str]]:
    """The numpydoc sections of `doc`, each with its lines."""
    heads = list(_SECTION.finditer(doc))
    sections: dict[str, list[str]] = {}
    for head, following in zip(heads, [*heads[1:], None]):
        end = following.start() if following is not None else len(doc)
        sections[head.group(1).strip()] = doc[head.end():end].splitlines()
    return sections


def _documented_names(lines: list[str]) -> set[str]:
    """The names a Parameters (or Attributes) section documents: its unindented entries."""
    names: set[str] = set()
    for line in lines:
        if line.strip() and not line[0].isspace():
            entry = line.split(" : ", 1)[0].split(":", 1)[0] if " : " in line else line
            names.update(part.strip().lstrip("*") for part in entry.split(","))
    return names


def _parameters(obj: Callable[..., Any]) -> list[str]:
    """The parameters a caller gives `obj` (a class: its constructor's, when it has its own)."""
    if inspect.isclass(obj) and (getattr(obj, "_is_protocol", False) or not any(
        "__init__" in vars(klass) or "__new__" in vars(klass) for klass in obj.__mro__
        if klass.__module__ != "builtins"
    )):
        return []  # a protocol is not made; an exception or a warning takes its base's message
    try:
        signature = inspect.signature(obj)
    except (TypeError, ValueError):
        return []
    return [name for name in signature.parameters if name not in ("self", "cls")]


def _docstring_problems(name: str, obj: Callable[..., Any]) -> list[str]:
    doc = obj.__doc__  # not inspect.getdoc: a class without its own would borrow its base's
    if not doc or not doc.strip():
        return [f"{name}: no docstring"]
    doc = inspect.cleandoc(doc)
    lines = doc.splitlines()
    problems = []
    if not lines[0].strip() or (len(lines) > 1 and lines[1].strip()):
        problems.append(f"{name}: no one-line summary followed by a blank line")
    parameters = _parameters(obj)
    if parameters:
        sections = _sections(doc)
        wanted = ("Parameters", "Attributes") if inspect.isclass(obj) else ("Parameters",)
        found = [section for section in wanted if section in sections]
        if not found:
            problems.append(f"{name}: takes {', '.join(parameters)} but has no {' or '.join(wanted)} section")
        else:
            documented = set().union(*(_documented_names(sections[section]) for section in found))
            missing = [parameter for parameter in parameters if parameter not in documented]
            if missing:
                problems.append(f"{name}: {' or '.join(found)} leaves out {', '.join(missing)}")
    return problems


@pytest.fixture(params=PUBLIC_MODULES)
def module(request: pytest.FixtureRequest) -> ModuleType:
    return importlib.import_module(str(request.param))


def test_the_public_modules_are_found() -> None:
    for expected in ("words", "files", "phasor", "simulate", "flim", "plots", "cli"):
        assert f"tyvo_tools.{expected}" in PUBLIC_MODULES


def test_all_lists_names_that_exist_once(module: ModuleType) -> None:
    exported = getattr(module, "__all__", None)
    assert isinstance(exported, (list, tuple)), f"{module.__name__} has no __all__"
    assert all(isinstance(name, str) for name in exported)
    missing = [name for name in exported if not hasattr(module, name)]
    assert not missing, f"{module.__name__}.__all__ names what it lacks: {missing}"
    repeated = sorted({name for name in exported if exported.count(name) > 1})
    assert not repeated, f"{module.__name__}.__all__ repeats {repeated}"


def test_every_exported_function_and_class_has_a_numpydoc_docstring(module: ModuleType) -> None:
    problems = [
        problem
        for name in getattr(module, "__all__", ())
        if inspect.isroutine(obj := getattr(module, name, None)) or inspect.isclass(obj)
        for problem in _docstring_problems(f"{module.__name__}.{name}", obj)
    ]
    assert not problems, "\n".join(problems)


def test_the_checks_catch_what_they_look_for() -> None:
    def undocumented(value: int) -> int:
        return value

    def no_parameters(value: int, scale: float) -> float:
        """Scale a value.

        Returns
        -------
        float
        """
        return value * scale

    def half_documented(value: int, scale: float) -> float:
        """Scale a value.

        Parameters
        ----------
        value : int
            The value.
        """
        return value * scale

    def documented(value: int, *rest: int, scale: float = 1.0) -> float:
        """Scale a value.

        Parameters
        ----------
        value, *rest : int
            The values.
        scale : float
            The factor.
        """
        return value * scale

    class Error(ValueError):
        """A bad value."""

    assert _docstring_problems("f", undocumented) == ["f: no docstring"]
    assert _docstring_problems("f", no_parameters) == ["f: takes value, scale but has no Parameters section"]
    assert _docstring_problems("f", half_documented) == ["f: Parameters leaves out scale"]
    assert _docstring_problems("f", documented) == []
    assert _docstring_problems("E", Error) == []
