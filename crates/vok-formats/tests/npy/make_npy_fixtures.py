"""Writes the small .npy and .npz files that the formats tests read, with numpy's own
writers: run `/usr/bin/python3 make_npy_fixtures.py` in this folder."""
import numpy as np

grid = (np.arange(6, dtype="<f4").reshape(2, 3) * 0.5 - 1).astype("<f4")
grid[0, 0] = -0.0
ids = np.array([3, -1, 16777217], dtype="<i4")
wide = np.array([2**40, -5], dtype="<i8")

np.save("f4_2x3.npy", grid)
np.save("i4_ids.npy", ids)
np.save("i8_wide.npy", wide)
np.save("f4_scalar.npy", np.float32(2.5))
np.save("f4_empty.npy", np.zeros((0, 4), dtype="<f4"))
np.save("fortran.npy", np.asfortranarray(grid))
np.save("big_endian.npy", np.arange(3, dtype=">f4"))
np.save("object.npy", np.array([1, "a"], dtype=object), allow_pickle=True)
np.save("f8.npy", np.arange(3, dtype="<f8"))
np.savez("stored.npz", grid=grid, wide=wide)
np.savez_compressed("deflated.npz", grid=grid, wide=wide)
np.savez("f8.npz", x=np.arange(3, dtype="<f8"))
