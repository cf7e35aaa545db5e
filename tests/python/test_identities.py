"""Identities from Python: create, verify and get, the create result against an independent Ed25519
implementation, the stored record (public only, "Z" time), records that answer only for their own
id, argument and identity errors, and the records' life in memory only."""
import hashlib
import json
import re

import pytest

import vessik

TS_OFFSET = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00$")
B58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"


def base58(data: bytes) -> str:
    n = int.from_bytes(data, "big")
    out = ""
    while n:
        n, r = divmod(n, 58)
        out = B58[r] + out
    return "1" * (len(data) - len(data.lstrip(b"\0"))) + out


async def test_create_hands_out_the_seed_of_the_key_pair_named_by_the_id(db):
    ed25519 = pytest.importorskip("cryptography.hazmat.primitives.asymmetric.ed25519")
    from cryptography.hazmat.primitives import serialization

    created = await db.identities().create()
    assert list(created) == ["id", "secret_key", "created_at"]
    seed = created["secret_key"]
    assert len(seed) == 32 and all(type(b) is int and 0 <= b <= 255 for b in seed)
    public = ed25519.Ed25519PrivateKey.from_private_bytes(bytes(seed)).public_key().public_bytes(
        serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    assert created["id"] == base58(public)
    assert TS_OFFSET.match(created["created_at"])


async def test_created_identity_verifies_and_reads_back(db):
    ids = db.identities()
    created = await ids.create(display_name="Ann", bio="hi")
    assert await ids.verify(created["id"]) is True
    info = await ids.get(created["id"])
    assert list(info) == ["id", "created_at", "difficulty"]
    assert info == {"id": created["id"], "created_at": created["created_at"], "difficulty": 4}


async def test_stored_record_is_public_and_its_proof_hash_is_sha256_of_the_proof_text(db):
    created = await db.identities().create(display_name="Ann")
    record = await db.get("_auth", "identity:" + created["id"])
    assert sorted(record) == ["created_at", "difficulty", "nonce", "proof_hash", "public_key", "user_data"]
    assert record["user_data"] == {"avatar_hash": None, "bio": None, "display_name": "Ann", "metadata": {}}
    assert record["created_at"].endswith("Z")
    assert record["created_at"][:-1] == created["created_at"][:-len("+00:00")]
    proof = {k: record[k] for k in ("created_at", "nonce", "public_key", "user_data")}
    text = json.dumps(proof, sort_keys=True, separators=(",", ":"))
    assert record["proof_hash"] == hashlib.sha256(text.encode()).hexdigest()
    assert record["proof_hash"].startswith("0" * record["difficulty"])

    seed = bytes(created["secret_key"])
    stored = json.dumps(record)
    for form in (seed.hex(), base58(seed), str(list(seed))[1:-1], ",".join(map(str, seed))):
        assert form not in stored


@pytest.mark.parametrize("method", ["verify", "get"])
async def test_unknown_ids_are_not_errors(db, method):
    expected = False if method == "verify" else None
    assert await getattr(db.identities(), method)("never-created") is expected


@pytest.mark.parametrize("stored, message", [
    (5, "Serialization error: invalid type: integer `5`, expected struct Identity"),
    ({"public_key": "x"}, "Serialization error: missing field `user_data`"),
])
@pytest.mark.parametrize("method", ["verify", "get"])
async def test_unreadable_records_raise_runtime_error(db, method, stored, message):
    await db.put("_auth", "identity:broken", stored)
    with pytest.raises(RuntimeError, match="^" + re.escape(message) + "$"):
        await getattr(db.identities(), method)("broken")


@pytest.mark.parametrize("under, change", [
    ("another id", {}),
    ("its own id", {"id": "someone-else"}),
], ids=["copied under another id", "id member naming another"])
async def test_a_record_answers_only_for_its_own_id(db, under, change):
    ids = db.identities()
    created = await ids.create()
    record = await db.get("_auth", "identity:" + created["id"])
    asked = "copy" if under == "another id" else created["id"]
    await db.put("_auth", "identity:" + asked, {**record, **change})
    assert await ids.verify(asked) is False
    assert await ids.get(asked) is None


@pytest.mark.parametrize("call, message", [
    (lambda ids: ids.create(display_name=1), "argument 'display_name': "),
    (lambda ids: ids.create(None, b"bio"), "argument 'bio': "),
    (lambda ids: ids.verify(7), "argument 'identity_id': "),
    (lambda ids: ids.get(None), "argument 'identity_id': "),
    (lambda ids: ids.get(), "IdentityManager.get() missing 1 required positional argument: 'identity_id'"),
    (lambda ids: ids.create("a", "b", "c"), "IdentityManager.create() takes from 0 to 2 positional arguments but 3 were given"),
])
async def test_bad_arguments_raise_at_call_time(db, call, message):
    with pytest.raises(TypeError, match="^" + re.escape(message)):
        call(db.identities())


@pytest.mark.parametrize("kwargs, size", [
    ({"display_name": "x" * 65537}, 65537),
    ({"display_name": "x" * 40000, "bio": "\u00e9" * 20000}, 80000),  # bytes of UTF-8, not characters
])
async def test_user_data_beyond_64_kib_is_refused_at_call_time(db, kwargs, size):
    with pytest.raises(ValueError, match=f"^display_name and bio hold {size} bytes of UTF-8; at most 65536"):
        db.identities().create(**kwargs)
    assert await db.list_namespaces() == []


def test_class_shape():
    assert vessik.Database.identities.__text_signature__ == "($self)"
    assert vessik.IdentityManager.create.__text_signature__ == "($self, display_name=None, bio=None)"
    assert vessik.IdentityManager.verify.__doc__ == "Verify an identity exists and is valid"
    assert vessik.IdentityManager.__doc__ == "Identity management for Python"
    with pytest.raises(TypeError, match="^No constructor defined$"):
        vessik.IdentityManager()


async def test_manager_keeps_its_database_and_has_the_default_repr(db):
    ids = db.identities()
    assert ids is not db.identities()
    assert repr(ids).startswith("<vessik.IdentityManager object at 0x")
    created = await ids.create()
    del db
    assert await ids.verify(created["id"]) is True


async def test_identities_are_gone_after_reopening(tmp_path):
    path = str(tmp_path / "db")
    db = await vessik.Database.create_with_path(path)
    created = await db.identities().create()
    assert await db.identities().verify(created["id"]) is True
    del db
    again = await vessik.Database.create_with_path(path)
    assert await again.identities().get(created["id"]) is None
