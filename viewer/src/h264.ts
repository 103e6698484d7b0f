// H.264 access units in Annex B, as the server sends them: the NAL units of
// one, the codec string of its SPS. Pure: the page and the video worker use it.

const nalSps = 7;

// The NAL units of an Annex B access unit, without their start codes.
export function nalUnits(au: Uint8Array): Uint8Array[] {
  const units: Uint8Array[] = [];
  let start = -1;
  let i = 0;
  while (i + 2 < au.length) {
    if (au[i] === 0 && au[i + 1] === 0 && au[i + 2] === 1) {
      if (start >= 0) {
        // A four-byte start code leaves a zero before the three-byte one.
        let end = i;
        while (end > start && au[end - 1] === 0) end--;
        units.push(au.subarray(start, end));
      }
      i += 3;
      start = i;
    } else {
      i++;
    }
  }
  if (start >= 0 && start < au.length) units.push(au.subarray(start));
  return units;
}

export function nalType(unit: Uint8Array): number {
  return unit.length ? unit[0] & 0x1f : -1;
}

// "avc1.PPCCLL" from the SPS's profile, constraint flags and level, for
// WebCodecs and Media Source; null when the access unit has no SPS.
export function codecOf(au: Uint8Array): string | null {
  for (const unit of nalUnits(au)) {
    if (nalType(unit) === nalSps && unit.length >= 4) {
      const hex = (b: number) => b.toString(16).padStart(2, '0').toUpperCase();
      return `avc1.${hex(unit[1])}${hex(unit[2])}${hex(unit[3])}`;
    }
  }
  return null;
}
