# The accelerator benchmark: matrix-multiplication throughput in 32- and
# 16-bit floating point, then a fill of part of the free memory. Arguments:
# seed, seconds, fill_pct. Prints one JSON object and nothing else.
import json
import sys
import time


def main():
    seed = int(sys.argv[1])
    seconds = float(sys.argv[2])
    fill_pct = float(sys.argv[3])
    try:
        import torch
    except Exception:
        print(json.dumps({"error": "PyTorch is not installed for this Python"}))
        return
    if not torch.cuda.is_available():
        print(json.dumps({"error": "PyTorch sees no CUDA accelerator",
                          "torch": torch.__version__}))
        return

    device = torch.device("cuda:0")
    torch.manual_seed(seed)
    free, total = torch.cuda.mem_get_info(device)
    start = time.time()

    def tflops(dtype):
        side = 8192
        a = torch.randn(side, side, device=device, dtype=dtype)
        b = torch.randn(side, side, device=device, dtype=dtype)
        torch.matmul(a, b)
        torch.cuda.synchronize(device)
        count = 0
        began = time.time()
        while time.time() - began < seconds / 2:
            torch.matmul(a, b)
            count += 1
            if count % 8 == 0:
                torch.cuda.synchronize(device)
        torch.cuda.synchronize(device)
        elapsed = time.time() - began
        del a, b
        return round(2 * side ** 3 * count / elapsed / 1e12, 2)

    fp32 = tflops(torch.float32)
    fp16 = tflops(torch.float16)

    torch.cuda.empty_cache()
    filled = 0
    try:
        now_free, _ = torch.cuda.mem_get_info(device)
        size = int(now_free * fill_pct / 100)
        block = torch.empty(size, dtype=torch.uint8, device=device)
        block.fill_(7)
        step = max(1, size // 4096)
        if int(block[::step].sum().item()) > 0:
            filled = size
        del block
    except Exception:
        filled = 0

    print(json.dumps({
        "gpu": torch.cuda.get_device_name(device),
        "torch": torch.__version__,
        "memory_total_mb": total // 2 ** 20,
        "memory_free_mb": free // 2 ** 20,
        "filled_mb": filled // 2 ** 20,
        "fp32_tflops": fp32,
        "fp16_tflops": fp16,
        "seconds": round(time.time() - start, 1),
    }))


main()
