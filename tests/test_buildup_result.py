"""BuildupResult and InterpolationResult: dicts by reference, the float check,
scale, dict round trips, dose-total synthesis, JSON files, repr and GC."""

import gc
import inspect
import json
import math
import os
import pathlib
import resource
import shutil
import signal
import stat
import tempfile
import traceback

import pytest

import corvex_core as cx

BR = cx.BuildupResult
IR = cx.InterpolationResult


def make_result(**fields):
    r = BR()
    for name, value in fields.items():
        setattr(r, name, value)
    return r


def coupled_result():
    return make_result(
        mc={"dose-AP-neutron": 2.0, "dose-AP-coupled-photon": 1.0},
        mc_std_dev={"dose-AP-neutron": 0.3, "dose-AP-coupled-photon": 0.4},
        pk={"dose-AP-neutron": 4.0},
    )


class TestBuildupResultFields:
    def test_defaults_and_repr(self):
        r = BR()
        assert (r.mc, r.mc_std_dev, r.pk, r.buildup) == ({}, {}, {}, {})
        assert r.optical_thickness == 0.0 and r.source_strength == 1.0
        assert repr(r) == (
            "BuildupResult(mc={}, mc_std_dev={}, pk={}, buildup={}, optical_thickness=0, "
            "source_strength=1)"
        )
        # Four distinct dicts, not one shared object.
        assert len({id(r.mc), id(r.mc_std_dev), id(r.pk), id(r.buildup)}) == 4

    def test_repr_uses_dict_repr_and_plain_numbers(self):
        r = BR.from_dict({"mc": {"flux-neutron": 1.5}, "optical_thickness": 2.5e-7,
                          "source_strength": 3.7e10})
        assert repr(r) == (
            "BuildupResult(mc={'flux-neutron': 1.5}, mc_std_dev={}, pk={}, buildup={}, "
            "optical_thickness=0.00000025, source_strength=37000000000)"
        )

    def test_constructor_takes_no_arguments(self):
        with pytest.raises(TypeError):
            BR({})
        with pytest.raises(TypeError):
            BR(mc={})
        assert BR.__text_signature__ == "()"

    def test_dicts_are_held_by_reference(self):
        r = BR()
        r.mc["x"] = 1.0  # getter returns the stored dict itself
        assert r.mc == {"x": 1.0}
        d = {"flux-neutron": 2}
        r.buildup = d
        assert r.buildup is d
        d["flux-photon"] = 3.0
        assert r.buildup["flux-photon"] == 3.0
        assert type(r.buildup["flux-neutron"]) is int  # stored as given
        assert r.to_dict()["buildup"] is d

    @pytest.mark.parametrize("field", ["mc", "mc_std_dev", "pk", "buildup"])
    def test_float_check_on_setters(self, field):
        r = BR()
        before = getattr(r, field)
        with pytest.raises(TypeError) as e:
            setattr(r, field, {"ok": 1, "flux-neutron": "x"})
        assert str(e.value) == f"BuildupResult.{field} value at key 'flux-neutron' must be float, got str"
        assert getattr(r, field) is before  # failed set leaves the old dict
        with pytest.raises(TypeError):
            setattr(r, field, [("a", 1.0)])
        # Anything with a float conversion passes: bool, int, numeric objects.
        setattr(r, field, {"a": True, "b": 3, "c": 2.5})

    def test_float_check_key_and_type_texts(self):
        class BadRepr:
            def __repr__(self):
                raise RuntimeError("no repr")

            def __hash__(self):
                return 1

        with pytest.raises(TypeError, match=r"^BuildupResult.pk value at key 7 must be float, got NoneType$"):
            BR().pk = {7: None}
        with pytest.raises(TypeError, match=r"^BuildupResult.mc value at key <unrepr> must be float, got list$"):
            BR().mc = {BadRepr(): []}

    def test_optical_thickness_and_read_only_strength(self):
        r = BR()
        r.optical_thickness = 3
        assert r.optical_thickness == 3.0 and type(r.optical_thickness) is float
        with pytest.raises(TypeError):
            r.optical_thickness = "thick"
        with pytest.raises(AttributeError):
            r.source_strength = 2.0

    @pytest.mark.parametrize(
        "obj, attr",
        [(BR(), a) for a in ["mc", "mc_std_dev", "pk", "buildup", "optical_thickness",
                             "source_strength"]]
        + [(IR(1.0, 0.1), a) for a in ["value", "sigma", "is_extrapolated", "extrapolated_axes"]],
    )
    def test_deleting_a_property_fails(self, obj, attr):
        with pytest.raises(AttributeError, match="^can't delete attribute$"):
            delattr(obj, attr)


class TestScale:
    def test_scale_multiplies_mc_and_pk_only(self):
        r = make_result(mc={"a": 1.5, "b": 2}, mc_std_dev={"a": 0.1}, pk={"a": 3.0},
                        buildup={"a": 0.5})
        r.optical_thickness = 4.0
        s = r.scale(10.0)
        assert r.mc == {"a": 1.5, "b": 2} and r.source_strength == 1.0  # receiver untouched
        assert s.mc == {"a": 15.0, "b": 20.0} and type(s.mc["b"]) is float
        assert s.mc_std_dev == {"a": 1.0} and s.pk == {"a": 30.0}
        assert s.buildup == {"a": 0.5} and s.buildup is not r.buildup
        assert s.optical_thickness == 4.0 and s.source_strength == 10.0
        assert list(s.mc) == ["a", "b"]

    def test_rescaling_replaces_rather_than_compounds(self):
        r = make_result(mc={"a": 1.7, "b": 3.3}, pk={"a": 0.9})
        twice = r.scale(10.0).scale(2.0)
        once = r.scale(2.0)
        assert twice.source_strength == 2.0
        for k in once.mc:
            assert twice.mc[k] == pytest.approx(once.mc[k], rel=1e-15)

    @pytest.mark.parametrize(
        "strength, message",
        [(0.0, "invalid source strength: 0 (must be > 0)"),
         (-1.0, "invalid source strength: -1 (must be > 0)"),
         (math.nan, "invalid source strength: NaN (must be > 0)")],
    )
    def test_non_positive_strength(self, strength, message):
        with pytest.raises(ValueError) as e:
            BR().scale(strength)
        assert str(e.value) == message

    def test_scale_conversion_failure(self):
        r = BR()
        r.mc["a"] = 1.0
        r.mc["b"] = "text"  # mutated behind the float check
        with pytest.raises(TypeError):
            r.scale(2.0)
        with pytest.raises(TypeError, match="strength"):
            r.scale("2")


class TestDictRoundTrip:
    def test_to_dict_order_and_identity(self):
        r = coupled_result()
        d = r.to_dict()
        assert list(d) == ["mc", "mc_std_dev", "pk", "buildup", "optical_thickness",
                           "source_strength"]
        assert d["mc"] is r.mc and d["pk"] is r.pk
        assert d["optical_thickness"] == 0.0 and d["source_strength"] == 1.0

    @pytest.mark.parametrize("payload", [{}, {"optical_thickness": 2.0}, {"MC": {}}])
    def test_from_dict_missing_all(self, payload):
        with pytest.raises(ValueError) as e:
            BR.from_dict(payload)
        assert str(e.value) == (
            "BuildupResult.from_dict: dict missing all of 'mc', 'mc_std_dev', 'pk', 'buildup' - "
            "looks like a malformed or wrong-shape payload."
        )

    def test_from_dict_defaults_and_adoption(self):
        r = BR.from_dict({"buildup": {}})
        assert (r.mc, r.pk, r.buildup) == ({}, {}, {})
        assert r.source_strength == 1.0 and r.optical_thickness == 0.0
        mc = {"flux-neutron": 1.0}
        r = BR.from_dict({"mc": mc, "source_strength": 4, "extra": object()})
        assert r.mc is mc and r.source_strength == 4.0
        mc["flux-photon"] = 2.0
        assert "flux-photon" in r.mc

    @pytest.mark.parametrize(
        "payload, exc, message",
        [
            ({"mc": {"flux-neutron": "x"}}, TypeError,
             "BuildupResult.mc value at key 'flux-neutron' must be float, got str"),
            # Dicts are all checked for shape before any float check.
            ({"mc": {"a": "x"}, "pk": None}, TypeError, None),
            ({"buildup": [1.0]}, TypeError, None),
            ({"mc": {}, "optical_thickness": "thick"}, TypeError, None),
            ({"mc": {}, "source_strength": None}, TypeError, None),
            # The float checks run in field order.
            ({"pk": {"p": "x"}, "mc_std_dev": {"s": []}}, TypeError,
             "BuildupResult.mc_std_dev value at key 's' must be float, got list"),
        ],
    )
    def test_from_dict_rejections(self, payload, exc, message):
        with pytest.raises(exc) as e:
            BR.from_dict(payload)
        if message:
            assert str(e.value) == message
        if payload.get("pk", {}) is None:
            assert "pk" in str(e.value)

    @pytest.mark.parametrize("strength, text", [(0, "0"), (-5, "-5"), (-0.0, "-0"),
                                                (math.nan, "NaN"), (math.inf, "inf"),
                                                (-math.inf, "-inf")])
    def test_unusable_source_strength_is_refused(self, tmp_path, strength, text):
        # A record's values are per `source_strength` particles; scale() divides
        # by it, so a strength that is not a positive number would come back
        # as infinite, negated or NaN values in a record that looks valid.
        msg = f"invalid source strength: {text} (must be > 0)"
        with pytest.raises(ValueError) as e:
            BR.from_dict({"mc": {"flux-neutron": 1.0}, "source_strength": strength})
        assert str(e.value) == msg
        p = tmp_path / "strength.json"
        # The json module writes NaN and Infinity and reads them back.
        p.write_text(json.dumps([{"mc": {"a": 1.0}},
                                 {"mc": {"a": 1.0}, "source_strength": strength}]))
        with pytest.raises(ValueError) as e:
            BR.load(p)
        assert str(e.value) == msg
        assert BR.from_dict({"mc": {}, "source_strength": 5e-324}).source_strength == 5e-324

    def test_from_dict_requires_a_dict(self):
        with pytest.raises(TypeError, match="argument 'd'"):
            BR.from_dict([("mc", {})])


class TestSynthesizeDoseTotals:
    def test_worked_example_and_idempotence(self):
        r = coupled_result()
        assert r.synthesize_dose_totals() is None
        assert r.mc["dose-AP-total"] == 3.0
        assert r.mc_std_dev["dose-AP-total"] == pytest.approx(0.5, rel=1e-15)
        assert r.pk == {"dose-AP-neutron": 4.0, "dose-AP-total": 4.0,
                        "dose-AP-coupled-photon": 4.0}
        assert r.buildup == {"dose-AP-total": 0.75, "dose-AP-coupled-photon": 0.25}
        snapshot = {k: dict(v) for k, v in r.to_dict().items() if isinstance(v, dict)}
        r.synthesize_dose_totals()
        assert {k: dict(v) for k, v in r.to_dict().items() if isinstance(v, dict)} == snapshot
        assert not any("PA" in k or "ISO" in k for d in snapshot.values() for k in d)

    def test_missing_parts(self):
        r = coupled_result()
        del r.mc["dose-AP-coupled-photon"]
        r.synthesize_dose_totals()
        assert "dose-AP-total" not in r.mc and "dose-AP-total" not in r.pk

        # No neutron PK: totals of mc and its deviation only; missing
        # deviations count as 0.
        r = make_result(mc={"dose-ISO-neutron": 2, "dose-ISO-coupled-photon": 1})
        r.synthesize_dose_totals()
        assert r.mc["dose-ISO-total"] == 3.0 and r.mc_std_dev["dose-ISO-total"] == 0.0
        assert r.pk == {} and r.buildup == {}

        # Non-positive neutron PK: only pk[total] is written.
        r = make_result(mc={"dose-PA-neutron": 2.0, "dose-PA-coupled-photon": 1.0},
                        pk={"dose-PA-neutron": 0.0, "dose-PA-coupled-photon": 9.0})
        r.synthesize_dose_totals()
        assert r.pk == {"dose-PA-neutron": 0.0, "dose-PA-coupled-photon": 9.0,
                        "dose-PA-total": 0.0}
        assert r.buildup == {}

    def test_geometries_in_order_and_partial_failure(self):
        r = make_result(mc={"dose-AP-neutron": 1.0, "dose-AP-coupled-photon": 1.0,
                            "dose-ROT-neutron": 1.0, "dose-ROT-coupled-photon": 1.0})
        r.mc["dose-ROT-neutron"] = "bad"  # behind the float check
        with pytest.raises(TypeError):
            r.synthesize_dose_totals()
        assert r.mc["dose-AP-total"] == 2.0  # earlier geometry stays written
        assert "dose-ROT-total" not in r.mc


class TestFiles:
    def results(self):
        r1 = coupled_result()
        r1.optical_thickness = 3.25
        r2 = make_result(mc={"flux-neutron": 1e-7}, buildup={"flux-neutron": 1.25})
        return [r1, r2.scale(4.0)]

    def test_round_trip_and_format(self, tmp_path):
        rs = self.results()
        p = tmp_path / "cache.json"
        assert BR.save(rs, p) is None  # a path-like object
        text = p.read_text(encoding="utf-8")
        assert text == json.dumps([r.to_dict() for r in rs], indent=2)
        assert text.startswith('[\n  {\n    "mc": {\n      "dose-AP-neutron"')
        loaded = BR.load(str(p))
        assert len(loaded) == 2
        for a, b in zip(loaded, rs):
            assert a.to_dict() == b.to_dict()
        assert list(json.loads(text)[0]) == ["mc", "mc_std_dev", "pk", "buildup",
                                             "optical_thickness", "source_strength"]

    def test_bytes_path_and_fspath_objects(self, tmp_path):
        class P:
            def __fspath__(self):
                return os.fsencode(tmp_path / "b.json")

        BR.save([BR()], P())
        assert [r.to_dict() for r in BR.load(P())] == [BR().to_dict()]

    @pytest.mark.parametrize("bad", [12, None, ["x"]])
    def test_bad_path_argument(self, bad):
        with pytest.raises(TypeError, match="argument 'path'"):
            BR.save([], bad)
        with pytest.raises(TypeError, match="argument 'path'"):
            BR.load(bad)

    def test_bad_results_argument(self, tmp_path):
        p = tmp_path / "never.json"
        for bad in ["results", [BR(), {"mc": {}}], 3]:
            with pytest.raises(TypeError, match="argument 'results'"):
                BR.save(bad, p)
        assert not p.exists()

    def test_load_failures(self, tmp_path):
        with pytest.raises(FileNotFoundError):
            BR.load(tmp_path / "missing.json")
        with pytest.raises(OSError):
            BR.load(tmp_path)  # a directory
        good = tmp_path / "good.json"
        BR.save(self.results(), good)
        truncated = tmp_path / "truncated.json"
        truncated.write_text(good.read_text()[:-40])
        with pytest.raises(json.JSONDecodeError):
            BR.load(truncated)
        binary = tmp_path / "binary.json"
        binary.write_bytes(b'[{"mc": {"\xff": 1.0}}]')
        with pytest.raises(OSError) as e:
            BR.load(binary)
        assert isinstance(e.value.__cause__, UnicodeDecodeError)

    @pytest.mark.parametrize(
        "payload, exc",
        [({"mc": {}}, TypeError), ([[]], TypeError), ([{"mc": {}}, {}], ValueError),
         ([{"mc": {"a": 1.0}}, {"pk": {"b": "x"}}], TypeError), ("text", TypeError)],
    )
    def test_load_shape_errors(self, tmp_path, payload, exc):
        p = tmp_path / "shape.json"
        p.write_text(json.dumps(payload))
        with pytest.raises(exc):
            BR.load(p)

    def test_load_of_an_empty_array(self, tmp_path):
        p = tmp_path / "empty.json"
        BR.save([], p)
        assert p.read_text() == "[]"
        assert BR.load(p) == []

    def test_failed_save_keeps_the_previous_file(self, tmp_path):
        p = tmp_path / "keep.json"
        BR.save(self.results(), p)
        before = p.read_bytes()
        unserialisable = BR()
        unserialisable.mc["x"] = 1.0
        unserialisable.mc[("tuple", "key")] = 2.0  # json.dumps refuses tuple keys
        with pytest.raises(TypeError):
            BR.save([unserialisable], p)
        assert p.read_bytes() == before
        assert sorted(os.listdir(tmp_path)) == ["keep.json"]  # no temporary left

    def test_overwrite_keeps_mode_and_symlink(self, tmp_path):
        real = tmp_path / "real.json"
        BR.save([BR()], real)
        os.chmod(real, 0o640)
        link = tmp_path / "link.json"
        link.symlink_to(real)
        BR.save(self.results(), link)
        assert link.is_symlink()
        assert len(BR.load(real)) == 2
        assert (real.stat().st_mode & 0o777) == 0o640
        assert sorted(os.listdir(tmp_path)) == ["link.json", "real.json"]

    def test_write_error_is_oserror(self, tmp_path):
        with pytest.raises(OSError):
            BR.save([BR()], tmp_path / "no" / "such" / "dir.json")
        if pathlib.Path("/dev/full").exists():
            with pytest.raises(OSError):
                BR.save([BR()], "/dev/full")  # a device is written in place, never replaced


# ---------------------------------------------------------------- file safety

UNPRIVILEGED = 65534  # nobody / nogroup


def in_child(body, *args, file_size_limit=None):
    """Run body(*args) in a forked process as an unprivileged user (dropping
    root first when the tests run as root, since root ignores permissions),
    optionally with a file-size limit standing in for a full disk: a write
    beyond it fails part-way, as on a full disk. A failure in the child fails
    the calling test with the child's traceback."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:  # pragma: no cover - the child reports through the pipe
        os.close(read_end)
        code, report = 0, b""
        try:
            if os.geteuid() == 0:
                os.setgroups([])
                os.setgid(UNPRIVILEGED)
                os.setuid(UNPRIVILEGED)
            if file_size_limit is not None:
                signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
                hard = resource.getrlimit(resource.RLIMIT_FSIZE)[1]
                resource.setrlimit(resource.RLIMIT_FSIZE, (file_size_limit, hard))
            body(*args)
        except BaseException:
            code, report = 1, traceback.format_exc().encode()
        os.write(write_end, report)
        os._exit(code)
    os.close(write_end)
    with os.fdopen(read_end, "rb") as r:
        report = r.read().decode()
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0, report


@pytest.fixture
def workdir():
    """A directory the unprivileged user of in_child owns."""
    d = tempfile.mkdtemp(prefix="corvex-save-")
    if os.geteuid() == 0:
        os.chown(d, UNPRIVILEGED, UNPRIVILEGED)
    yield pathlib.Path(d)
    for root, dirs, _ in os.walk(d):
        for name in dirs:
            os.chmod(os.path.join(root, name), 0o700)
    os.chmod(d, 0o700)
    shutil.rmtree(d)


def big_results(n=200):
    r = BR()
    for i in range(n):
        r.mc[f"dose-AP-neutron-{i}"] = 1.0 + i
    return [r]


def expect_refused_like_load(bad, good, path):
    """save([good, bad]) must raise what load() raises for the same file, and
    leave `path` as it was."""
    before = path.read_bytes() if path.exists() else None
    with pytest.raises(TypeError) as saved:
        BR.save([good, bad], path)
    probe = path.parent / "probe.json"
    probe.write_text(json.dumps([good.to_dict(), bad.to_dict()], indent=2))
    with pytest.raises(TypeError) as loaded:
        BR.load(probe)
    probe.unlink()
    assert str(saved.value) == str(loaded.value)
    assert (path.read_bytes() if path.exists() else None) == before


class TestSaveSafety:
    @pytest.mark.parametrize("field, value, type_name", [
        ("mc", "1.5", "str"), ("pk", None, "NoneType"), ("buildup", [1.0], "list"),
        ("mc_std_dev", {"nested": 1.0}, "dict"),
    ])
    def test_save_refuses_what_load_would_refuse(self, tmp_path, field, value, type_name):
        # The dicts are live: a value that never passed the float check can be
        # put in after the record was made. Nothing is written for it.
        good = coupled_result()
        bad = BR()
        getattr(bad, field)["k"] = value
        p = tmp_path / "cache.json"
        expect_refused_like_load(bad, good, p)
        assert not p.exists()
        BR.save([good], p)
        expect_refused_like_load(bad, good, p)
        assert len(BR.load(p)) == 1
        assert sorted(os.listdir(tmp_path)) == ["cache.json"]
        with pytest.raises(TypeError) as e:
            BR.save([bad], p)
        assert str(e.value) == (
            f"BuildupResult.{field} value at key 'k' must be float, got {type_name}")

    def test_new_file_on_a_full_disk_leaves_nothing(self, workdir):
        def body():
            with pytest.raises(OSError):
                BR.save(big_results(), workdir / "new.json")
            assert os.listdir(workdir) == []

        in_child(body, file_size_limit=512)

    def test_old_file_survives_a_full_disk(self, workdir):
        p = workdir / "old.json"

        def body():
            BR.save([coupled_result()], p)
            before = p.read_bytes()
            with pytest.raises(OSError):
                BR.save(big_results(), p)
            assert p.read_bytes() == before
            assert os.listdir(workdir) == ["old.json"]

        in_child(body, file_size_limit=2048)

    def test_directory_not_writable(self, workdir):
        # A file the user may write in a directory the user may not: no
        # temporary file can be made beside it, so it is written in place,
        # and only once the full text is known; a failed write restores it.
        p = workdir / "old.json"

        def prepare():
            BR.save([coupled_result()], p)
            os.chmod(workdir, 0o555)

        def body():
            before = p.read_bytes()
            with pytest.raises(OSError):
                BR.save(big_results(), p)
            assert p.read_bytes() == before
            shorter = [make_result(mc={"a": 1.0})]
            BR.save(shorter, p)
            assert [r.to_dict() for r in BR.load(p)] == [shorter[0].to_dict()]
            assert os.listdir(workdir) == ["old.json"]
            with pytest.raises(PermissionError):
                BR.save(shorter, workdir / "new.json")  # as open(p, "w") would

        in_child(prepare)
        in_child(body, file_size_limit=2048)

    def test_read_only_file_is_refused_like_open(self, workdir):
        p = workdir / "ro.json"

        def body():
            BR.save([coupled_result()], p)
            os.chmod(p, 0o444)
            before = os.stat(p)
            with pytest.raises(PermissionError):
                open(p, "w")
            with pytest.raises(PermissionError) as e:
                BR.save(big_results(), p)
            assert e.value.filename == str(p)
            after = os.stat(p)
            assert (after.st_ino, after.st_mode, after.st_size) == (
                before.st_ino, before.st_mode, before.st_size)
            assert os.listdir(workdir) == ["ro.json"]

        in_child(body)

    def test_hard_links_owner_group_and_mode_are_kept(self, workdir):
        p, twin = workdir / "a.json", workdir / "b.json"

        def body():
            BR.save([coupled_result()], p)
            os.link(p, twin)
            os.chmod(p, 0o640)
            BR.save(big_results(), p)
            # One file under two names, as open(p, "w") would have left it.
            assert os.path.samefile(p, twin)
            assert len(BR.load(twin)[0].mc) == 200
            assert stat.S_IMODE(os.stat(p).st_mode) == 0o640

        in_child(body)
        if os.geteuid() == 0:
            # A group the user does not belong to, on a file the user may write.
            q = workdir / "group.json"
            BR.save([coupled_result()], q)
            os.chown(q, UNPRIVILEGED, 0)
            os.chmod(q, 0o664)
            in_child(lambda: BR.save(big_results(), q))
            st = os.stat(q)
            assert (st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)) == (UNPRIVILEGED, 0, 0o664)
            assert len(BR.load(q)[0].mc) == 200
            # Saved by root over the user's file: still the user's.
            os.chown(q, UNPRIVILEGED, UNPRIVILEGED)
            BR.save([coupled_result()], q)
            st = os.stat(q)
            assert (st.st_uid, st.st_gid) == (UNPRIVILEGED, UNPRIVILEGED)

    def test_new_file_mode_follows_umask(self, workdir):
        def body():
            old = os.umask(0o027)
            try:
                BR.save([BR()], workdir / "m.json")
            finally:
                os.umask(old)
            assert stat.S_IMODE(os.stat(workdir / "m.json").st_mode) == 0o640

        in_child(body)

    def test_dangling_symlink_creates_its_target(self, workdir):
        def body():
            (workdir / "link.json").symlink_to("target.json")
            BR.save([BR()], workdir / "link.json")
            assert (workdir / "link.json").is_symlink()
            assert len(BR.load(workdir / "target.json")) == 1

        in_child(body)


class TestInterpolationResult:
    def test_construction_and_repr(self):
        r = IR(1.2, 0.05)
        assert (r.value, r.sigma, r.is_extrapolated, r.extrapolated_axes) == (1.2, 0.05, False, {})
        assert repr(r) == "InterpolationResult(value=1.2, sigma=0.05, is_extrapolated=false)"
        assert repr(IR(2, math.nan, True)) == (
            "InterpolationResult(value=2, sigma=NaN, is_extrapolated=true)"
        )
        axes = {"t": (12.5, 1.0, 10.0)}
        r = IR(value=1.0, sigma=0.0, is_extrapolated=True, extrapolated_axes=axes)
        assert r.extrapolated_axes is axes
        assert IR(1.0, 0.0, extrapolated_axes=None).extrapolated_axes == {}
        assert str(inspect.signature(IR)) == (
            "(value, sigma, is_extrapolated=False, extrapolated_axes=None)"
        )

    @pytest.mark.parametrize(
        "args, name",
        [((1.2, 0.05, True, ["t"]), "extrapolated_axes"), ((1.2, 0.05, 1), "is_extrapolated"),
         (("x", 0.05), "value"), ((1.0, None), "sigma")],
    )
    def test_rejections(self, args, name):
        with pytest.raises(TypeError, match=f"argument '{name}'"):
            IR(*args)

    def test_numpy_bool_accepted(self):
        np = pytest.importorskip("numpy")
        assert IR(1.0, 0.1, np.bool_(True)).is_extrapolated is True
        r = IR(1.0, 0.1)
        r.is_extrapolated = np.bool_(True)
        assert r.is_extrapolated is True

    def test_setters(self):
        r = IR(1.0, 0.1)
        r.value, r.sigma, r.is_extrapolated = 3, 0.5, True
        assert (r.value, r.sigma, r.is_extrapolated) == (3.0, 0.5, True)
        d = {"t": (1.0, 2.0, 3.0)}
        r.extrapolated_axes = d
        assert r.extrapolated_axes is d
        for attr, bad in [("value", "x"), ("is_extrapolated", 0), ("extrapolated_axes", None)]:
            with pytest.raises(TypeError):
                setattr(r, attr, bad)


def test_reference_cycles_are_collected():
    # A record whose dict holds the record itself is freed only by the cycle
    # collector, which needs the classes to report their references.
    marker = 271828.5
    cyc = BR()
    cyc.mc["marker"] = marker
    cyc.pk["me"] = cyc  # set after the float check, behind the record's back
    ir = IR(marker, 0.0)
    ir.extrapolated_axes["me"] = ir
    del cyc, ir
    gc.collect()
    live = [o for o in gc.get_objects()
            if (isinstance(o, BR) and o.mc.get("marker") == marker)
            or (isinstance(o, IR) and o.value == marker)]
    assert live == []
