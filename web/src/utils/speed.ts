/**
 * Upload speed over a sliding window of recent progress samples, and the time
 * left at that speed.
 */
export class SpeedMeter {
  private samples: Array<{ at: number; bytes: number }> = []

  constructor(private readonly windowMs = 3000) {}

  reset() {
    this.samples = []
  }

  /** Records the bytes sent so far at time `at` (ms). */
  add(bytes: number, at: number) {
    this.samples.push({ at, bytes })
    while (this.samples.length > 2 && at - this.samples[0].at > this.windowMs) this.samples.shift()
  }

  /** Bytes per second, or 0 until two samples at least 200 ms apart exist. */
  speed(): number {
    if (this.samples.length < 2) return 0
    const first = this.samples[0]
    const last = this.samples[this.samples.length - 1]
    const ms = last.at - first.at
    if (ms < 200) return 0
    return Math.max(0, ((last.bytes - first.bytes) * 1000) / ms)
  }

  /** Seconds left for `remaining` bytes; null while the speed is unknown. */
  secondsLeft(remaining: number): number | null {
    const s = this.speed()
    return s > 0 ? remaining / s : null
  }
}
