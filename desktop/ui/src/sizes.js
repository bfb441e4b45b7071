// Sizes as the boards write them. Graphics memory and disk come in
// megabytes of 1024 to the gigabyte; downloads in bytes of 1000.
const grouped = [
  new Intl.NumberFormat('en-US', { maximumFractionDigits: 1 }),
  new Intl.NumberFormat('en-US', { maximumFractionDigits: 0 }),
];

const isNumber = (v) => typeof v === 'number' && Number.isFinite(v);

// Whole megabytes, halves upwards.
export function mbFromBytes(bytes) {
  return `${Math.floor(Number(bytes) / 1e6 + 0.5)} MB`;
}

export function gbFromBytes(bytes) {
  return `${(Number(bytes) / 1e9).toFixed(1)} GB`;
}

// Nothing for nothing; one decimal below 10 GB, none from there on.
export function gbFromMb(mb) {
  if (!isNumber(mb)) return undefined;
  return `${grouped[mb < 10240 ? 0 : 1].format(mb / 1024)} GB`;
}
