"""corvex_core.pyi against the module: every public name, every signature
(parameter names, kinds and defaults as the module's own signature lines
give them), every property, and the stub installed beside the extension.

mypy's stubtest agrees where mypy is installed (it is not a test dependency):
    python -m mypy.stubtest corvex_core"""

import ast
import inspect
import pathlib

import pytest

import corvex_core

REPO_STUB = pathlib.Path(__file__).resolve().parent.parent / "python" / "corvex_core.pyi"
MODULE_FILE = pathlib.Path(corvex_core.__file__)


def stub_path():
    beside = MODULE_FILE.with_name("corvex_core.pyi")
    return beside if beside.exists() else REPO_STUB


STUB = ast.parse(stub_path().read_text())


def test_installed_beside_the_extension():
    # A wheel install puts the stub next to the module; a bare build tree
    # (the sanitizer run) has only the module.
    if "site-packages" in MODULE_FILE.parts:
        assert MODULE_FILE.with_name("corvex_core.pyi").read_text() == REPO_STUB.read_text()


def stub_params(fn):
    """(name, kind, default) of a stub function, without self."""
    a = fn.args
    out = []
    positional = a.posonlyargs + a.args
    defaults = [None] * (len(positional) - len(a.defaults)) + list(a.defaults)
    for arg, d in zip(positional, defaults):
        out.append((arg.arg, "positional", None if d is None else ast.literal_eval(d)))
    for arg, d in zip(a.kwonlyargs, a.kw_defaults):
        out.append((arg.arg, "keyword", None if d is None else ast.literal_eval(d)))
    if a.vararg:
        out.append((a.vararg.arg, "*", None))
    if a.kwarg:
        out.append((a.kwarg.arg, "**", None))
    return [p for p in out if p[0] not in ("self", "cls")]


def module_params(obj):
    kinds = {
        inspect.Parameter.POSITIONAL_ONLY: "positional",
        inspect.Parameter.POSITIONAL_OR_KEYWORD: "positional",
        inspect.Parameter.KEYWORD_ONLY: "keyword",
        inspect.Parameter.VAR_POSITIONAL: "*",
        inspect.Parameter.VAR_KEYWORD: "**",
    }
    sig = inspect.signature(obj)
    return [
        (p.name, kinds[p.kind], None if p.default is inspect.Parameter.empty else p.default)
        for p in sig.parameters.values()
        if p.name != "self"
    ]


def stub_module():
    functions, classes, names = {}, {}, None
    for node in STUB.body:
        if isinstance(node, ast.FunctionDef):
            functions[node.name] = node
        elif isinstance(node, ast.ClassDef):
            classes[node.name] = node
        elif isinstance(node, ast.Assign) and node.targets[0].id == "__all__":
            names = ast.literal_eval(node.value)
    return functions, classes, names


FUNCTIONS, CLASSES, ALL = stub_module()


def test_public_names():
    assert ALL == corvex_core.__all__
    assert set(FUNCTIONS) | set(CLASSES) >= set(corvex_core.__all__)
    assert sorted(n for n in FUNCTIONS) == sorted(
        n for n in corvex_core.__all__ if not isinstance(getattr(corvex_core, n), type)
    )


@pytest.mark.parametrize("name", sorted(FUNCTIONS))
def test_function_signature(name):
    assert stub_params(FUNCTIONS[name]) == module_params(getattr(corvex_core, name))


def members(cls_node):
    """methods (name -> node, decorators) and properties (name -> writable)."""
    methods, props = {}, {}
    for node in cls_node.body:
        if isinstance(node, ast.FunctionDef):
            decorators = {d.id for d in node.decorator_list if isinstance(d, ast.Name)}
            if "property" in decorators:
                props[node.name] = False
            else:
                methods[node.name] = (node, decorators)
        elif isinstance(node, ast.AnnAssign):
            props[node.target.id] = True
    return methods, props


def writable(cls, name):
    """Whether the property takes a value: setting the value it holds."""
    try:
        instance = SAMPLES[cls.__name__]()
    except KeyError:
        return False  # classes only the module makes are read-only views
    try:
        setattr(instance, name, getattr(instance, name))
    except AttributeError:
        return False
    return True


SAMPLES = {
    "BuildupResult": corvex_core.BuildupResult,
    "InterpolationResult": lambda: corvex_core.InterpolationResult(1.0, 0.1),
    "Material": lambda: corvex_core.Material({"H2O": 1.0}, 1.0),
    "Layer": lambda: corvex_core.Layer(1.0),
    "Source": lambda: corvex_core.Source("photon", 1e6),
}


@pytest.mark.parametrize("name", sorted(CLASSES))
def test_class_surface(name):
    cls = getattr(corvex_core, name)
    methods, props = members(CLASSES[name])
    init = methods.pop("__new__", None)
    if cls.__text_signature__ is None:
        assert init is None, "the module gives no constructor"
    else:
        assert init is not None
        assert stub_params(init[0]) == module_params(cls)
    public = {k: v for k, v in cls.__dict__.items() if not k.startswith("__")}
    module_props = {k for k, v in public.items() if inspect.isgetsetdescriptor(v)}
    assert set(props) == module_props
    assert set(methods) == set(public) - module_props
    for prop, stub_writable in props.items():
        assert stub_writable == writable(cls, prop), prop
    for meth, (node, decorators) in methods.items():
        static = isinstance(cls.__dict__[meth], staticmethod)
        assert ("staticmethod" in decorators) == static, meth
        assert stub_params(node) == module_params(getattr(cls, meth)), meth


def documented(node):
    """(dotted name, docstring) of a stub class or function and its members."""
    yield node.name, ast.get_docstring(node)
    for member in getattr(node, "body", []):
        if isinstance(member, ast.FunctionDef) and member.name != "__new__":
            yield f"{node.name}.{member.name}", ast.get_docstring(member)


@pytest.mark.parametrize("name", sorted(set(FUNCTIONS) | set(CLASSES)))
def test_docstrings_are_the_stubs(name):
    # The module's docstrings are generated from the stub at build time: an
    # installed stub and module from different sources, or a text the
    # generator mangled (escapes, non-ASCII, indentation), shows up here.
    node = FUNCTIONS.get(name) or CLASSES[name]
    for dotted, doc in documented(node):
        obj = corvex_core
        for part in dotted.split("."):
            obj = getattr(obj, part)
        # (A getter without a text in the stub shows None, or '' where the
        # module gives an empty one.)
        assert (obj.__doc__ or None) == doc, dotted
