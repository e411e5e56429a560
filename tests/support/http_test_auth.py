"""Basic and Digest (RFC 7616) authentication for the scriptable test server.

A route's "auth" object selects the scheme; check_auth answers whether a request passes and with
which headers (Authentication-Info on success, challenges otherwise). Digest nonces live in the
route's DigestState: successful uses and the highest nonce count per nonce.
"""

import base64
import hashlib
import secrets
import threading
import urllib.parse


def header(req, name, default=None):
    for k, v in req["headers"]:
        if k.lower() == name:
            return v
    return default


HASHES = {"MD5": "md5", "SHA-256": "sha256", "SHA-512-256": "sha512_256"}


def hhex(alg, text):
    return hashlib.new(HASHES[alg], text.encode()).hexdigest()


def parse_auth_params(s):
    """Parses 'a=b, c="d\\"e"' into a dict with lower-case keys."""
    out = {}
    i, n = 0, len(s)
    while i < n:
        while i < n and s[i] in " \t,":
            i += 1
        j = i
        while j < n and s[j] not in "=, \t":
            j += 1
        key = s[i:j].strip().lower()
        i = j
        while i < n and s[i] in " \t":
            i += 1
        if i >= n or s[i] != "=":
            if key:
                out[key] = ""
            continue
        i += 1
        while i < n and s[i] in " \t":
            i += 1
        if i < n and s[i] == '"':
            i += 1
            val = []
            while i < n and s[i] != '"':
                if s[i] == "\\" and i + 1 < n:
                    i += 1
                val.append(s[i])
                i += 1
            i += 1
            out[key] = "".join(val)
        else:
            j = i
            while j < n and s[j] != ",":
                j += 1
            out[key] = s[i:j].strip()
            i = j
    return out


class DigestState:
    """Nonces issued for one route: successful uses and the highest nonce count seen."""

    def __init__(self):
        self.lock = threading.Lock()
        self.nonces = {}  # nonce -> {"uses": int, "nc": int}

    def issue(self):
        nonce = secrets.token_hex(16)
        with self.lock:
            self.nonces[nonce] = {"uses": 0, "nc": 0}
        return nonce


def check_auth(req, route, auth):
    """Returns (True, extra response headers) or (False, challenge headers)."""
    realm = auth.get("realm", "test")
    got = header(req, "authorization", "")
    scheme, _, params = got.partition(" ")
    if auth["scheme"] == "basic":
        if scheme.lower() == "basic":
            try:
                user, _, pw = base64.b64decode(params.strip()).decode().partition(":")
            except (ValueError, UnicodeDecodeError):
                user, pw = None, None
            if user == auth.get("user") and pw == auth.get("password"):
                return True, []
        cs = ', charset="UTF-8"' if auth.get("charset") else ""
        return False, [("WWW-Authenticate", f'Basic realm="{realm}"{cs}')]
    state = route.setdefault("digest", DigestState())
    stale = False
    if scheme.lower() == "digest":
        verdict = check_digest(req, state, auth, parse_auth_params(params))
        if isinstance(verdict, list):
            return True, verdict
        stale = verdict == "stale"
    return False, challenges(state, auth, stale)

def challenges(state, auth, stale):
    out = []
    realm = auth.get("realm", "test")
    for alg in auth.get("algorithms", ["MD5"]):
        parts = [f'realm="{realm}"']
        if auth.get("qop", "auth"):
            parts.append(f'qop="{auth.get("qop", "auth")}"')
        parts.append(f"algorithm={alg}")
        parts.append(f'nonce="{state.issue()}"')
        parts.append(f'opaque="{auth.get("opaque", "opq")}"')
        if auth.get("charset"):
            parts.append("charset=UTF-8")
        if auth.get("userhash"):
            parts.append("userhash=true")
        if stale:
            parts.append("stale=true")
        out.append(("WWW-Authenticate", "Digest " + ", ".join(parts)))
    return out

def check_digest(req, state, auth, p):
    """Returns extra headers on success, "stale" for a valid answer to a worn-out nonce,
    or None."""
    realm = auth.get("realm", "test")
    alg = p.get("algorithm", "MD5")
    allowed = [a.upper() for a in auth.get("algorithms", ["MD5"])]
    if alg.upper() not in allowed:
        return None
    sess = alg.upper().endswith("-SESS")
    base = alg.upper().removesuffix("-SESS")
    user, pw = auth.get("user", ""), auth.get("password", "")
    if p.get("realm") != realm or p.get("opaque", "") != auth.get("opaque", "opq"):
        return None
    if p.get("userhash", "false").lower() == "true":
        if p.get("username") != hhex(base, f"{user}:{realm}"):
            return None
    elif "username*" in p:
        val = p["username*"]
        charset, _, rest = val.partition("'")
        _, _, enc = rest.partition("'")
        if charset.upper() != "UTF-8" or urllib.parse.unquote(enc) != user:
            return None
    elif p.get("username") != user:
        return None
    if p.get("uri") != req["target"]:
        return None
    nonce = p.get("nonce", "")
    with state.lock:
        ns = state.nonces.get(nonce)
    if ns is None:
        return None
    qop = auth.get("qop", "auth")
    cnonce = p.get("cnonce", "")
    nc_text = p.get("nc", "")
    ha1 = hhex(base, f"{user}:{realm}:{pw}")
    if sess:
        ha1 = hhex(base, f"{ha1}:{nonce}:{cnonce}")
    ha2 = hhex(base, f"{req['method']}:{p.get('uri')}")
    if qop:
        if p.get("qop") != "auth" or len(nc_text) != 8 or not cnonce:
            return None
        try:
            nc = int(nc_text, 16)
        except ValueError:
            return None
        want = hhex(base, f"{ha1}:{nonce}:{nc_text}:{cnonce}:auth:{ha2}")
    else:
        if sess:
            return None
        nc = 0
        want = hhex(base, f"{ha1}:{nonce}:{ha2}")
    if p.get("response", "").lower() != want:
        return None
    with state.lock:
        if qop:
            if auth.get("nc") == "exact" and nc != ns["nc"] + 1:
                return None
            if nc <= ns["nc"]:
                return None
            ns["nc"] = nc
        if auth.get("stale_after") and ns["uses"] >= int(auth["stale_after"]):
            return "stale"
        ns["uses"] += 1
    info = []
    if auth.get("nextnonce"):
        info.append(f'nextnonce="{state.issue()}"')
    if qop and auth.get("auth_info", True):
        rsp = hhex(base, f"{ha1}:{nonce}:{nc_text}:{cnonce}:auth:"
                   + hhex(base, f":{p.get('uri')}"))
        info += ["qop=auth", f'rspauth="{rsp}"', f'cnonce="{cnonce}"', f"nc={nc_text}"]
    return [("Authentication-Info", ", ".join(info))] if info else []
