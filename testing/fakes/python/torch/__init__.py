# A stand-in for PyTorch with one fake CUDA card, for the benchmark script's
# tests: products cost nothing and memory is a number. FAKE_TORCH_CUDA=0
# hides the card.
import os

__version__ = "2.0.0-fake"

float32 = "float32"
float16 = "float16"
uint8 = "uint8"

_TOTAL = 8 * 2**30
_FREE = 6 * 2**30


def device(name):
    return name


def manual_seed(seed):
    global _seed
    _seed = seed


class _Tensor:
    def __init__(self, size, value=0):
        self.size = size
        self.value = value

    def fill_(self, value):
        self.value = value
        return self

    def __getitem__(self, key):
        count = len(range(*key.indices(self.size)))
        return _Tensor(count, self.value)

    def sum(self):
        return _Tensor(1, self.size * self.value)

    def item(self):
        return self.value


def randn(*shape, device=None, dtype=None):
    return _Tensor(shape[0] * shape[1], 1)


def matmul(a, b):
    return a


def empty(size, dtype=None, device=None):
    return _Tensor(size)


class cuda:
    @staticmethod
    def is_available():
        return os.environ.get("FAKE_TORCH_CUDA", "1") != "0"

    @staticmethod
    def mem_get_info(device=None):
        return (_FREE, _TOTAL)

    @staticmethod
    def synchronize(device=None):
        pass

    @staticmethod
    def empty_cache():
        pass

    @staticmethod
    def get_device_name(device=None):
        return "Fake Card"
