// A credit amount in the owner's locale: the value over the divisor (1000 when
// none is given), at most three fraction digits, rounded half away from zero.
const format = new Intl.NumberFormat(undefined, { maximumFractionDigits: 3 });

// Whole values are divided exactly, so no binary fraction shifts a rounding.
export function exactThousandths(value, divisor) {
  const v = BigInt(value);
  const d = BigInt(divisor);
  const negative = v < 0n !== d < 0n && v !== 0n;
  const n = (v < 0n ? -v : v) * 1000n;
  const m = d < 0n ? -d : d;
  let q = n / m;
  if ((n % m) * 2n >= m) q += 1n;
  const whole = q / 1000n;
  const frac = String(q % 1000n).padStart(3, '0');
  return `${negative && q !== 0n ? '-' : ''}${whole}.${frac}`;
}

export function amountText(value, divisor) {
  const d = typeof divisor === 'number' && divisor !== 0 && Number.isFinite(divisor) ? divisor : 1000;
  const v = Number(value);
  if (Number.isSafeInteger(v) && Number.isSafeInteger(d)) return format.format(exactThousandths(v, d));
  if (!Number.isFinite(v)) return format.format(0);
  const scaled = Math.abs(v / d) * 1000;
  const rounded = (Math.sign(v / d) * Math.round(scaled)) / 1000;
  return format.format(rounded === 0 ? 0 : rounded);
}
