"""The acceptance run of a quillmere_mfenc build (scripts/acceptance.py runs it)."""
