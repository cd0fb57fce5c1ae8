"""The ``corvex`` command line.

    corvex dose --source Cs137:1Ci --shield "5 cm lead" --distance 1m
    corvex thickness --source DT:1e10/s --vary concrete --target "10 uSv/h" --distance 3m
    corvex ww --source DT:1e10/s --shield "150 cm concrete" -o plan.json
    corvex nuclide Co60
    corvex material search concrete
    corvex plot spectrum Cs137:1Ci -o cs137.png

Every command takes ``--json`` for machine-readable output. Shell completion:
``eval "$(corvex completion bash)"`` (also zsh, fish).
"""

from __future__ import annotations

import json
import os
import sys
import warnings

import click
import numpy as np

from . import calc, materials, nuclides, units
from .sources import Source, parse_source

NO_BUILDUP_NOTE = ("no build-up library is installed (corvex.buildup): "
                   "only the uncollided dose is shown")


def _console():
    from rich.console import Console

    return Console(highlight=False, soft_wrap=True)


def _emit_json(obj) -> None:
    click.echo(json.dumps(obj, indent=2, default=_json_default))


def _json_default(o):
    if isinstance(o, np.ndarray):
        return o.tolist()
    if isinstance(o, (np.floating, np.integer)):
        return o.item()
    raise TypeError(f"not JSON serialisable: {type(o).__name__}")


def _pretty_unit(unit: str) -> str:
    """'uSv/h' -> 'µSv/h' for people; --json keeps the ASCII form."""
    return "µ" + unit[1:] if unit.startswith("u") else unit


def _fail(msg: str) -> None:
    raise click.ClickException(msg)


def _sources(specs, daughters: bool) -> Source:
    if not specs:
        _fail("give at least one --source")
    out = None
    for spec in specs:
        try:
            s = parse_source(spec, daughters=daughters)
        except (ValueError, KeyError) as exc:
            _fail(f"source {spec!r}: {exc.args[0] if exc.args else exc}")
        if out is not None and s.particle != out.particle:
            _fail("all sources of one calculation must emit the same particle")
        out = s if out is None else out + s
    return out


def _shield(specs):
    try:
        return calc.layers(list(specs))
    except (ValueError, KeyError, TypeError) as exc:
        _fail(f"shield: {exc.args[0] if exc.args else exc}")


def _source_option(f):
    f = click.option("--source", "-s", "sources", multiple=True, metavar="SPEC",
                     help="NUCLIDE:ACTIVITY (Cs137:1Ci), DT:RATE, DD:RATE, Cf252n:MASS, "
                          "photon:ENERGY:RATE or neutron:ENERGY:RATE; repeat to add.")(f)
    f = click.option("--daughters/--no-daughters", default=True, show_default=True,
                     help="Add short-lived daughters in equilibrium (Cs137 -> Ba137m).")(f)
    return f


def _shield_option(f):
    return click.option("--shield", "-l", "shield", multiple=True, metavar="LAYER",
                        help="'5 cm lead', '2 in Steel, Stainless 304', '10 cm H2O@1.0'; "
                             "from the source outward; repeat for more layers.")(f)


def _buildup_option(f):
    f = click.option("--buildup/--no-buildup", "use_buildup", default=True, show_default=True,
                     help="Photon build-up from the installed library (corvex.buildup).")(f)
    f = click.option("--layer-rule", default="last", show_default=True,
                     type=click.Choice(["last", "broder", "max"]),
                     help="Build-up of several layers: the outermost material's, Broder's "
                          "sum over the layers, or the largest.")(f)
    f = click.option("--buildup-medium", default="infinite", show_default=True,
                     type=click.Choice(["infinite", "finite"]),
                     help="Infinite-medium factors (conservative), or finite-sphere factors: "
                          "nothing scatters back from beyond the shield.")(f)
    return f


def _buildup_lib(use: bool, rule: str, medium: str = "infinite"):
    """The installed build-up library with the multilayer rule, or None."""
    if not use:
        return None
    lib = calc.installed_buildup()
    if lib is not None and (rule != "last" or medium != "infinite"):
        from . import buildup

        lib = buildup.provider(rule, medium)
    return lib


def _response_options(f):
    f = click.option("--response", "-r", default="effective", show_default=True,
                     help="effective, H*(10), air kerma or exposure.")(f)
    f = click.option("--geometry", "-g", default="AP", show_default=True,
                     type=click.Choice(["AP", "PA", "RLAT", "LLAT", "ROT", "ISO"]),
                     help="Irradiation geometry of the effective dose.")(f)
    f = click.option("--unit", "-u", default=None, help="Result unit (default uSv/h, uGy/h "
                     "or mR/h): mSv/h, Sv/h, mrem/h ...")(f)
    f = click.option("--coupled", is_flag=True,
                     help="Neutron sources: add the secondary photons made in the shield.")(f)
    f = click.option("--gap", type=click.Choice(["outside", "inside"]), default="outside",
                     show_default=True, help="Where the void up to --distance goes.")(f)
    return f


@click.group(context_settings={"help_option_names": ["-h", "--help"]})
@click.version_option(package_name="corvex_core", message="corvex %(version)s")
def main():
    """Point-kernel shielding: dose rates, thicknesses, weight windows."""


# -- dose -----------------------------------------------------------------------
@main.command()
@_source_option
@_shield_option
@click.option("--distance", "-d", default=None, help="Source to point of interest, '1m'.")
@_response_options
@_buildup_option
@click.option("--json", "as_json", is_flag=True, help="Machine-readable output.")
def dose(sources, daughters, shield, distance, response, geometry, unit, coupled, gap,
         use_buildup, layer_rule, buildup_medium, as_json):
    """Dose rate behind a shield, uncollided and with build-up."""
    src = _sources(sources, daughters)
    layers = _shield(shield)
    lib = _buildup_lib(use_buildup, layer_rule, buildup_medium)
    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            res = calc.dose(src, layers, distance, response=response, geometry=geometry,
                            unit=unit, gap=gap, coupled=coupled)
            res_b = None
            if lib is not None:
                res_b = calc.dose(src, layers, distance, response=response, geometry=geometry,
                                  unit=unit, gap=gap, coupled=coupled, buildup=lib)
    except (ValueError, KeyError, TypeError) as exc:
        _fail(str(exc.args[0] if exc.args else exc))
    notes = [str(w.message) for w in caught]
    if res.left_out > 0:
        notes.append(f"{100 * res.left_out:.3g} % of the emitted photons lie below the "
                     f"{res.response.label} table and are left out")
    if lib is None:
        notes.append(NO_BUILDUP_NOTE if use_buildup else "build-up switched off (--no-buildup)")
    elif src.particle == "photon":
        notes.append(f"build-up: {lib.name}")
    else:
        notes.append("build-up: none for neutrons (the library holds photon factors)")
    if as_json:
        _emit_json({"source": {"label": src.label, "particle": src.particle,
                               "strength_per_s": src.strength},
                    "shield": [str(x) for x in layers], "distance_cm": res.distance_cm,
                    "response": res.response.label, "unit": res.unit,
                    "uncollided": res.rate,
                    "with_buildup": None if res_b is None else res_b.rate,
                    "buildup_library": None if lib is None else lib.name,
                    "neutron": res.neutron, "secondary_photon": res.secondary_photon,
                    "notes": notes})
        return
    from rich.table import Table

    con = _console()
    t = Table(title=f"{res.response.label} rate at {units.format_quantity(res.distance_cm, 'cm')}",
              show_header=True)
    t.add_column("source")
    t.add_column("shield")
    shown_unit = _pretty_unit(res.unit)
    t.add_column(f"uncollided ({shown_unit})", justify="right")
    t.add_column(f"with build-up ({shown_unit})", justify="right")
    t.add_row(f"{src.label} ({src.strength:.4g} {src.particle}s/s)",
              ", ".join(map(str, layers)) or "none", f"{res.rate:.4g}",
              "-" if res_b is None else f"{res_b.rate:.4g}")
    if res.neutron is not None:
        t.add_row("  of which neutrons", "", f"{res.neutron:.4g}", "")
        t.add_row("  of which secondary photons", "", f"{res.secondary_photon:.4g}", "")
    con.print(t)
    for n in notes:
        con.print(f"note: {n}")


# -- thickness ------------------------------------------------------------------
@main.command()
@_source_option
@_shield_option
@click.option("--vary", required=True, metavar="MATERIAL",
              help="Material whose thickness is solved for (added after --shield layers).")
@click.option("--target", "-t", required=True, help="Dose-rate target, '10 uSv/h'.")
@click.option("--distance", "-d", default=None, help="Source to point of interest.")
@_response_options
@_buildup_option
@click.option("--json", "as_json", is_flag=True, help="Machine-readable output.")
def thickness(sources, daughters, shield, vary, target, distance, response, geometry, unit,
              coupled, gap, use_buildup, layer_rule, buildup_medium, as_json):
    """Thickness of a material that brings the dose rate down to a target."""
    src = _sources(sources, daughters)
    layers = _shield(shield) + _shield([vary])
    idx = len(layers) - 1
    # build-up of a photon source; the coupled neutron dose goes through the core
    lib = (_buildup_lib(use_buildup, layer_rule, buildup_medium) if src.particle == "photon"
           else None)
    try:
        sol = calc.solve_thickness(src, layers, idx, target, distance=distance, response=response,
                                   geometry=geometry, gap=gap, coupled=coupled, buildup=lib)
    except (ValueError, KeyError, TypeError) as exc:
        _fail(str(exc.args[0] if exc.args else exc))
    if lib is not None:
        note = f"build-up: {lib.name}"
    elif src.particle != "photon":
        note = None
    else:
        note = NO_BUILDUP_NOTE if use_buildup else "build-up switched off (--no-buildup)"
    if as_json:
        _emit_json({"material": layers[idx].name, "thickness_cm": sol.thickness_cm,
                    "rate": sol.rate, "target": sol.target, "unit": sol.unit,
                    "buildup": None if lib is None else lib.name,
                    "evaluations": sol.evaluations, "notes": [note] if note else []})
        return
    con = _console()
    u = _pretty_unit(sol.unit)
    how = "with build-up" if lib is not None else "without build-up"
    con.print(f"{layers[idx].name}: [bold]{sol.thickness_cm:.4g} cm[/bold] "
              f"(dose rate there {sol.rate:.4g} {u} {how}, target {sol.target:.4g} {u})")
    if note:
        con.print(f"note: {note}")


# -- weight windows --------------------------------------------------------------
@main.command()
@_source_option
@_shield_option
@click.option("--quantity", "-q", type=click.Choice(["dose", "flux", "secondary-photon-dose"]),
              default="dose", show_default=True)
@click.option("--geometry", "-g", default="AP", show_default=True,
              type=click.Choice(["AP", "PA", "RLAT", "LLAT", "ROT", "ISO"]))
@click.option("--target-particle", type=click.Choice(["neutron", "photon"]), default=None,
              help="Particle the windows are for (default: the source's).")
@click.option("--log-ratio", default=1.0, show_default=True, type=float,
              help="Importance decades (ln) per radial bin.")
@click.option("--min-bin-width", default="0.5 cm", show_default=True)
@click.option("--output", "-o", default="ww_plan.json", show_default=True,
              help="Plan file (JSON); the OpenMC file goes beside it as .h5.")
@click.option("--json", "as_json", is_flag=True, help="Print the plan as JSON too.")
def ww(sources, daughters, shield, quantity, geometry, target_particle, log_ratio,
       min_bin_width, output, as_json):
    """Weight-window plan for OpenMC (JSON, and the OpenMC file when OpenMC is installed)."""
    import corvex_core as cx

    src = _sources(sources, daughters)
    layers = _shield(shield)
    if any(x.thickness_cm is None for x in layers):
        _fail("every --shield layer needs a thickness")
    q = {"dose": lambda: cx.Quantity.dose(geometry), "flux": cx.Quantity.flux,
         "secondary-photon-dose": lambda: cx.Quantity.secondary_photon_dose(geometry)}[quantity]()
    target = target_particle or src.particle
    try:
        plan = cx.build_weight_windows_maybe([x.core() for x in layers], src.to_core(), q, target,
                                             log_ratio, units.length_cm(min_bin_width))
    except ValueError as exc:
        _fail(str(exc))
    con = _console()
    if plan is None:
        msg = "shield too thin for weight windows to pay off: no plan written"
        if as_json:
            _emit_json({"plan": None, "reason": msg})
        else:
            con.print(msg)
        return
    doc = {"source": src.label, "particle": src.particle, "target_particle": target,
           "quantity": repr(q), "shield": [str(x) for x in layers],
           "r_grid_cm": plan.r_grid, "energy_bounds_ev": plan.energy_bounds,
           "lower_bounds": plan.lower_bounds, "lower_bounds_shape": "(n_energy, n_radius)",
           "tau_total": plan.tau_total}
    with open(output, "w", encoding="utf-8") as fh:
        json.dump(doc, fh, indent=2)
    written = [output]
    omc_note = _write_openmc(plan, target, os.path.splitext(output)[0] + ".h5")
    if omc_note.startswith("wrote "):
        written.append(omc_note[6:])
    if as_json:
        _emit_json({**doc, "written": written, "openmc": omc_note})
        return
    con.print(f"{plan!r}: wrote {', '.join(written)}")
    if not omc_note.startswith("wrote "):
        con.print(f"note: {omc_note}")


def _write_openmc(plan, particle: str, path: str) -> str:
    """The plan as an OpenMC weight-window file, through corvex.openmc."""
    try:
        import openmc  # noqa: F401
    except ImportError:
        return "OpenMC is not installed: wrote the JSON plan only"
    try:
        from .openmc import to_openmc  # type: ignore[attr-defined]
    except ImportError:
        return "corvex.openmc (the OpenMC bridge) is not installed: wrote the JSON plan only"
    try:
        import openmc

        kw = _particle_keyword(to_openmc)
        wws = to_openmc(plan, **{kw: particle}) if kw else to_openmc(plan)
        wws = list(wws) if isinstance(wws, (list, tuple)) else [wws]
        openmc.wws_to_hdf5(wws, path)
    except Exception as exc:  # the JSON plan is written whatever OpenMC does
        return f"OpenMC weight-window file not written: {exc}"
    return f"wrote {path}"


def _particle_keyword(fn) -> str | None:
    """The name under which the bridge takes the particle, if it takes one."""
    import inspect

    try:
        params = inspect.signature(fn).parameters
    except (TypeError, ValueError):
        return None
    for name in ("particle", "particle_type", "target_particle"):
        if name in params:
            return name
    return None


# -- nuclide ----------------------------------------------------------------------
@main.command()
@click.argument("name")
@click.option("--daughters", is_flag=True, help="Add the equilibrium daughters' lines.")
@click.option("--min-intensity", default=1e-4, show_default=True, type=float,
              help="Hide lines below this many photons per decay (table only).")
@click.option("--json", "as_json", is_flag=True)
def nuclide(name, daughters, min_intensity, as_json):
    """Half-life, decay branches and photon lines of a radionuclide."""
    try:
        nuc = nuclides.nuclide(name)
        chain = nuclides.equilibrium_daughters(nuc.name) if daughters else {}
    except KeyError as exc:
        _fail(exc.args[0])
    rows = []
    for member, ratio in [(nuc.name, 1.0)] + sorted(chain.items()):
        n = nuclides.nuclide(member)
        for kind, arr in (("gamma", n.gamma), ("X-ray", n.xray), ("continuum", n.continuum)):
            for e, i in arr:
                rows.append((float(e), float(i) * ratio, kind, member))
    rows.sort()
    if as_json:
        _emit_json({"name": nuc.name, "half_life_s": nuc.half_life_s,
                    "branches": [{"daughter": d, "ratio": r, "mode": m} for d, r, m in nuc.branches],
                    "equilibrium_daughters": chain,
                    "lines": [{"energy_ev": e, "photons_per_decay": i, "kind": k, "from": f}
                              for e, i, k, f in rows],
                    "library": nuclides.library_info()["library"]})
        return
    from rich.table import Table

    con = _console()
    con.print(f"[bold]{nuc}[/bold]  ({nuclides.library_info()['library']})")
    for d, r, m in nuc.branches:
        con.print(f"  {m:>10} -> {d or '(fission)'}  {r:.6g}")
    for d, r in sorted(chain.items()):
        con.print(f"  in equilibrium: {d}, {r:.6g} decays per {nuc.name} decay")
    t = Table(show_header=True)
    for col, just in (("energy (keV)", "right"), ("per decay", "right"), ("kind", "left"),
                      ("from", "left")):
        t.add_column(col, justify=just)
    shown = [r for r in rows if r[1] >= min_intensity]
    for e, i, k, f in shown:
        t.add_row(f"{e / 1e3:.3f}", f"{i:.4g}", k, f)
    con.print(t)
    hidden = len(rows) - len(shown)
    if hidden:
        con.print(f"{hidden} weaker lines hidden (--min-intensity)")


# -- material ---------------------------------------------------------------------
@main.group()
def material():
    """The named-material library (PNNL-15870)."""


@material.command("search")
@click.argument("words", nargs=-1, required=True)
@click.option("--json", "as_json", is_flag=True)
def material_search(words, as_json):
    """Names that contain every word."""
    hits = materials.search(" ".join(words))
    if as_json:
        _emit_json([{"name": h, "density": materials.info(h).density} for h in hits])
        return
    from rich.table import Table

    t = Table(show_header=True)
    t.add_column("material")
    t.add_column("density (g/cm³)", justify="right")
    for h in hits:
        t.add_row(h, f"{materials.info(h).density:g}")
    _console().print(t)


@material.command("show")
@click.argument("name", nargs=-1, required=True)
@click.option("--json", "as_json", is_flag=True)
def material_show(name, as_json):
    """Density and composition of one material."""
    try:
        m = materials.info(" ".join(name))
    except KeyError as exc:
        _fail(exc.args[0])
    if as_json:
        _emit_json({"name": m.name, "density": m.density, "fraction": m.fraction,
                    "composition": m.composition, "source": m.source})
        return
    con = _console()
    con.print(f"[bold]{m.name}[/bold]: {m.density:g} g/cm³, {m.fraction} fractions")
    for k, v in sorted(m.composition.items(), key=lambda kv: -kv[1]):
        con.print(f"  {k:>6} {v:.6g}")


@material.command("list")
@click.option("--json", "as_json", is_flag=True)
def material_list(as_json):
    """Every material name."""
    names = materials.names()
    if as_json:
        _emit_json(names)
    else:
        click.echo("\n".join(names))


# -- plots ----------------------------------------------------------------------------
@main.group()
def plot():
    """Plots as PNG or SVG (needs matplotlib: pip install corvex_core[plot])."""


def _plots():
    try:
        from . import plots
    except ImportError as exc:
        _fail(f"plots need matplotlib ({exc})")
    return plots


@plot.command("spectrum")
@click.argument("spec")
@click.option("--daughters/--no-daughters", default=True, show_default=True)
@click.option("--output", "-o", required=True, help="File name, .png or .svg.")
def plot_spectrum(spec, daughters, output):
    """Lines of a source: corvex plot spectrum Co60:1Ci -o co60.png"""
    src = _sources([spec], daughters)
    _plots().save(_plots().source_spectrum(src), output)
    click.echo(f"wrote {output}")


@plot.command("curve")
@_source_option
@_shield_option
@click.option("--vary", "vary_materials", multiple=True, required=True, metavar="MATERIAL",
              help="Material to vary (added after --shield); repeat to compare materials.")
@click.option("--max", "t_max", default="30 cm", show_default=True, help="Largest thickness.")
@click.option("--distance", "-d", default=None)
@_response_options
@click.option("--output", "-o", required=True)
def plot_curve(sources, daughters, shield, vary_materials, t_max, distance, response, geometry,
               unit, coupled, gap, output):
    """Dose rate against thickness, one curve per material."""
    src = _sources(sources, daughters)
    fixed = _shield(shield)
    t = np.linspace(0.0, units.length_cm(t_max), 121)
    curves = []
    try:
        for m in vary_materials:
            lay = fixed + _shield([m])
            curves.append(calc.dose_curve(src, lay, len(lay) - 1, t, distance=distance,
                                          response=response, geometry=geometry, unit=unit,
                                          gap=gap, coupled=coupled))
            lib = calc.installed_buildup()
            if lib is not None:
                curves.append(calc.dose_curve(src, lay, len(lay) - 1, t, distance=distance,
                                              response=response, geometry=geometry, unit=unit,
                                              gap=gap, coupled=coupled, buildup=lib))
    except (ValueError, KeyError) as exc:
        _fail(str(exc.args[0] if exc.args else exc))
    _plots().save(_plots().dose_curves(curves, title=src.label), output)
    click.echo(f"wrote {output}")


@plot.command("ww")
@click.argument("plan_json", type=click.Path(exists=True, dir_okay=False))
@click.option("--output", "-o", required=True)
def plot_ww(plan_json, output):
    """Lower weight-window bounds of a plan written by corvex ww."""
    with open(plan_json, encoding="utf-8") as fh:
        doc = json.load(fh)
    _plots().save(_plots().weight_window_plan(doc), output)
    click.echo(f"wrote {output}")


@plot.command("fit")
@click.argument("results_json", type=click.Path(exists=True, dir_okay=False))
@click.option("--points", "points_json", type=click.Path(exists=True, dir_okay=False),
              required=True, help="JSON list of the points' axis values, one dict per result.")
@click.option("--quantity", "-q", default=None)
@click.option("--output", "-o", required=True)
def plot_fit(results_json, points_json, quantity, output):
    """A build-up fit over one axis with its data points and uncertainty band."""
    import corvex_core as cx

    results = cx.BuildupResult.load(results_json)
    with open(points_json, encoding="utf-8") as fh:
        points = json.load(fh)
    try:
        fig = _plots().buildup_fit(points, results, quantity=quantity)
    except ValueError as exc:
        _fail(str(exc))
    _plots().save(fig, output)
    click.echo(f"wrote {output}")


# -- completion -----------------------------------------------------------------------
@main.command()
@click.argument("shell", type=click.Choice(["bash", "zsh", "fish"]))
def completion(shell):
    """Print the shell completion script: eval "$(corvex completion bash)"."""
    from click.shell_completion import get_completion_class

    cls = get_completion_class(shell)
    click.echo(cls(main, {}, "corvex", "_CORVEX_COMPLETE").source())


def run() -> None:  # console-script entry point
    main(prog_name="corvex")


if __name__ == "__main__":
    sys.exit(main())
