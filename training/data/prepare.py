"""Installs the speech sources, decodes and cleans them, and writes a fixed
train/validation split by speaker.

    /usr/bin/python3 -m training.data.prepare [--no-install] [--jobs N]

--jobs: processes that synthesise and decode (default 2); the output does not depend on it.

Sources (Debian packages only, all in PACKAGES below, used for training and
validation and nothing else): tuxpaint-stamps-default (ro, es, ru, fr, bg, be,
ca, lt, en, nl, ml), fillets-ng-data-cs, klettres-data, ktuberling-data,
qabcs-data, gcin-voice, festvox-ru, hedgewars-data (its voice packs), and
synthetic speech from festival (its installed voices, among them
festvox-czech-krb, festvox-czech-ph, festvox-suopuhe-lj and
festvox-suopuhe-mv), flite and espeak-ng. festvox-hi-nsk, festvox-mr-nsk and
festvox-te-nsk are allowed as well, but their voices do not synthesise from
Debian's packages (each stops with "could not open file <language>_phones.scm"),
so they are not installed.

Output in training/data/cache/ (not in git):
  clean/<speaker>.npy   all kept utterances of a speaker, 48 kHz float32,
                        concatenated with 150 ms of silence between them
  manifest.json         per speaker: source, split, utterances, seconds; and
                        the counts of dropped files per reason
"""

import hashlib
import json
import os
import re
import subprocess
import sys
import tempfile
from multiprocessing import Pool

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
CACHE = os.path.join(HERE, "cache")
RATE = 48000

PACKAGES = ["tuxpaint-stamps-default", "fillets-ng-data-cs", "klettres-data", "ktuberling-data", "qabcs-data",
            "gcin-voice", "festvox-ru", "festival", "festvox-us-slt-hts", "festvox-kallpc16k", "festvox-kdlpc16k",
            "festvox-ca-ona-hts", "festvox-italp16k", "festvox-itapc16k", "festvox-czech-dita",
            "festvox-czech-machac", "festvox-czech-krb", "festvox-czech-ph", "festvox-suopuhe-lj",
            "festvox-suopuhe-mv", "hedgewars-data", "flite", "espeak-ng", "sox", "libsox-fmt-all",
            "libjemalloc2"]  # the last for training (training.train), not speech
TUXPAINT_LANGS = ["ro", "es", "ru", "fr", "bg", "be", "ca", "lt", "en", "nl", "ml"]

# Speakers held out for validation (fixed; everything else trains): the ten that the validation clips have
# always come from. (tuxpaint-es and ktuberling-nl have no files that pass the checks; flite's rms voice
# was meant for validation but never had text to speak, and it stays out so that the clips stay as they are.)
VALIDATION = {"tuxpaint-bg", "fillets-cs-v", "klettres-fr", "klettres-cs", "ktuberling-ru", "qabcs-de", "qabcs-uk",
              "festival-cmu_us_slt_arctic_hts", "espeak-en+f3", "espeak-fr+m3"}

FESTIVAL_VOICES = ["cmu_us_slt_arctic_hts", "kal_diphone", "ked_diphone", "upc_ca_ona_hts", "lp_diphone",
                   "pc_diphone", "czech_dita", "czech_machac", "msu_ru_nsh_clunits", "czech_krb", "czech_ph",
                   "suo_fi_lj_diphone", "hy_fi_mv_diphone"]
FLITE_VOICES = ["slt", "kal16", "awb"]
ESPEAK_VOICES = ["en+m1", "en+m3", "en+f2", "en+f3", "en-us+m2", "en-us+f4", "fr+m3", "es+f1", "de+m2", "it+f2",
                 "ru+m4", "nl+f3"]


def install():
    # Waits for apt's lock (up to 20 minutes) when another install holds it.
    subprocess.run(["apt-get", "install", "-y", "--no-install-recommends", "-o", "DPkg::Lock::Timeout=1200"]
                   + PACKAGES, check=True,
                   env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))


def package_files(pkg, pattern):
    out = subprocess.run(["dpkg", "-L", pkg], capture_output=True, text=True).stdout.split("\n")
    rx = re.compile(pattern)
    return sorted(p for p in out if rx.search(p) and os.path.isfile(p))


def recorded_sources():
    """(path, speaker) of every recorded file that may be used."""
    items = []
    for p in package_files("tuxpaint-stamps-default", r"\.ogg$"):
        m = re.search(r"_desc(?:_([a-z]{2}))?\.ogg$", p)
        if m:
            lang = m.group(1) or "en"
            if lang in TUXPAINT_LANGS:
                items.append((p, "tuxpaint-" + lang))
    for p in package_files("fillets-ng-data-cs", r"\.ogg$"):
        m = re.match(r"[^-]+-([a-z]+)-", os.path.basename(p))
        who = m.group(1) if m and m.group(1) in ("m", "v") else "other"
        items.append((p, "fillets-cs-" + who))
    for p in package_files("klettres-data", r"\.ogg$"):
        lang = p.split("/usr/share/klettres/")[1].split("/")[0]
        items.append((p, "klettres-" + lang))
    for p in package_files("ktuberling-data", r"\.ogg$"):
        lang = p.split("/sounds/")[1].split("/")[0]
        items.append((p, "ktuberling-" + lang))
    for p in package_files("qabcs-data", r"\.ogg$"):
        rel = p.split("/abcs/")[1]
        if "noise" in rel or rel.startswith("all/"):
            continue
        items.append((p, "qabcs-" + rel.split("/")[0]))
    for p in package_files("gcin-voice", r"\.ogg$"):
        items.append((p, "gcin"))
    for p in package_files("festvox-ru", r"\.wav$"):
        items.append((p, "festvox-ru"))
    # The game's voice packs, one speaker each; "Robot" is a vocoded voice, not speech as a room hears it.
    for p in package_files("hedgewars-data", r"/Sounds/voices/[^/]+/[^/]+\.ogg$"):
        pack = p.split("/Sounds/voices/")[1].split("/")[0]
        if pack != "Robot":
            items.append((p, "hedgewars-" + pack.lower()))
    return items


def tts_text():
    """English sentences from the licence texts shipped with the system."""
    text = open("/usr/share/common-licenses/GPL-3").read()
    text = re.sub(r"\s+", " ", text)
    sents = [s.strip() for s in re.split(r"(?<=[.;:])\s", text) if 40 <= len(s.strip()) <= 200]
    return sents


def run_synthesis(job):
    """Runs one synthesiser command; returns (path, speaker) of the wave it wrote, or None."""
    cmd, wav, speaker = job
    r = subprocess.run(cmd, capture_output=True)
    return (wav, speaker) if r.returncode == 0 and os.path.exists(wav) else None


def synthesise(tmp, pool):
    """Writes TTS wave files into tmp (the synthesisers run in pool's processes); returns (path, speaker)
    in a fixed order. Each voice speaks its own run of five 5-sentence texts, taken round the sentence
    list (which is shorter than the voices need)."""
    sents = tts_text()

    def text(start):
        return " ".join(sents[(start + i) % len(sents)] for i in range(5))

    jobs = []
    for vi, voice in enumerate(FESTIVAL_VOICES):
        for j in range(0, 25, 5):
            txt = os.path.join(tmp, "f_%s_%d.txt" % (voice, j))
            wav = os.path.join(tmp, "f_%s_%d.wav" % (voice, j))
            open(txt, "w").write(text(vi * 25 + j) + "\n")
            jobs.append((["text2wave", "-eval", "(voice_%s)" % voice, txt, "-o", wav], wav, "festival-" + voice))
    for vi, voice in enumerate(FLITE_VOICES):
        for j in range(6):
            wav = os.path.join(tmp, "fl_%s_%d.wav" % (voice, j))
            jobs.append((["flite", "-voice", voice, "-t", text(300 + vi * 30 + j * 5), "-o", wav], wav,
                         "flite-" + voice))
    for vi, voice in enumerate(ESPEAK_VOICES):
        for j in range(5):
            wav = os.path.join(tmp, "es_%s_%d.wav" % (voice.replace("+", "_"), j))
            jobs.append((["espeak-ng", "-v", voice, "-s", str(150 + 10 * (j % 3)), "-w", wav,
                          text(vi * 25 + j * 5)], wav, "espeak-" + voice))
    return [item for item in pool.map(run_synthesis, jobs, chunksize=1) if item is not None]


def decode(path):
    r = subprocess.run(["sox", "-V0", path, "-t", "f32", "-e", "floating-point", "-c", "1", "-r", str(RATE), "-"],
                       capture_output=True)
    if r.returncode != 0:
        return None
    return np.frombuffer(r.stdout, dtype=np.float32).astype(np.float64)


def native_rate(path):
    r = subprocess.run(["soxi", "-r", path], capture_output=True, text=True)
    try:
        return int(float(r.stdout.strip()))
    except ValueError:
        return 0


def frame_db(x, n=960):
    m = len(x) // n
    if m == 0:
        return np.array([-200.0])
    e = (x[:m * n].reshape(m, n) ** 2).mean(axis=1)
    return 10.0 * np.log10(e + 1e-20)


def clean(item):
    """Decodes and cleans one file: returns (speaker, samples) or (speaker, reason)."""
    path, speaker = item
    x = decode(path)
    if x is None or len(x) < RATE // 5:
        return speaker, "undecodable"
    raw_peak = np.max(np.abs(x))
    if raw_peak < 1e-4:
        return speaker, "silent"
    if np.sum(np.abs(x) >= 0.999) > 8:
        return speaker, "clipped"
    x = x - x.mean()
    db = frame_db(x)
    top = np.percentile(db, 95)
    if top < -55.0:
        return speaker, "silent"
    floor = np.percentile(db, 5)
    if top - floor < 25.0 and len(db) > 40:
        return speaker, "noisy"
    # Bandwidth: 99 % of the energy below 3.8 kHz means narrow-band.
    fourier = np.abs(np.fft.rfft(x[: RATE * 10])) ** 2
    cum = np.cumsum(fourier) / np.sum(fourier)
    f99 = np.searchsorted(cum, 0.99) * RATE / (2.0 * (len(fourier) - 1))
    if f99 < 3800.0 or native_rate(path) < 16000:
        return speaker, "narrow-band"
    # Trim leading and trailing silence (40 dB under the loud frames), 20 ms margin.
    active = np.where(db > top - 40.0)[0]
    a = max(0, active[0] * 960 - 960)
    b = min(len(x), (active[-1] + 1) * 960 + 960)
    x = x[a:b]
    if len(x) < RATE // 4:
        return speaker, "too short"
    db = frame_db(x)
    act = db[db > np.percentile(db, 95) - 30.0]
    level = 10.0 * np.log10(np.mean(10.0 ** (act / 10.0)))
    x = x * 10.0 ** ((-23.0 - level) / 20.0)
    peak = np.max(np.abs(x))
    if peak > 0.9:
        x *= 0.9 / peak
    return speaker, x.astype(np.float32)


def main():
    if "--no-install" not in sys.argv:
        install()
    jobs = int(sys.argv[sys.argv.index("--jobs") + 1]) if "--jobs" in sys.argv else 2
    os.makedirs(os.path.join(CACHE, "clean"), exist_ok=True)
    items = recorded_sources()
    with tempfile.TemporaryDirectory() as tmp, Pool(jobs) as pool:
        items += synthesise(tmp, pool)
        print("%d files" % len(items), flush=True)
        results = pool.map(clean, items, chunksize=16)
    speakers, dropped = {}, {}
    for speaker, res in results:
        if isinstance(res, str):
            dropped[res] = dropped.get(res, 0) + 1
        else:
            speakers.setdefault(speaker, []).append(res)
    gap = np.zeros(int(0.15 * RATE), dtype=np.float32)
    manifest = {"rate": RATE, "dropped": dropped, "speakers": {}}
    for speaker in sorted(speakers):
        utts = speakers[speaker]
        seq = np.concatenate([np.concatenate([u, gap]) for u in utts])
        np.save(os.path.join(CACHE, "clean", speaker + ".npy"), seq)
        manifest["speakers"][speaker] = {
            "split": "validation" if speaker in VALIDATION else "train",
            "utterances": len(utts), "seconds": round(len(seq) / RATE, 1),
            "source": speaker.split("-")[0]}
    with open(os.path.join(CACHE, "manifest.json"), "w") as f:
        json.dump(manifest, f, indent=1, sort_keys=True)
    tot = {s: sum(v["seconds"] for v in manifest["speakers"].values() if v["split"] == s)
           for s in ("train", "validation")}
    nsp = {s: sum(1 for v in manifest["speakers"].values() if v["split"] == s) for s in ("train", "validation")}
    print("speakers", nsp, "hours", {k: round(v / 3600, 2) for k, v in tot.items()}, "dropped", dropped)


if __name__ == "__main__":
    main()
