import { describe, expect, it } from 'vitest'
import { SpeedMeter } from './speed'

describe('SpeedMeter', () => {
  it('measures over the recent window only', () => {
    const m = new SpeedMeter(3000)
    m.add(0, 0)
    expect(m.speed()).toBe(0)
    // A slow start, then 1 MB/s.
    m.add(1000, 1000)
    for (let s = 2; s <= 10; s++) m.add(1000 + (s - 1) * 1_000_000, s * 1000)
    expect(m.speed()).toBeCloseTo(1_000_000, -3)
    expect(m.secondsLeft(5_000_000)).toBeCloseTo(5, 1)
  })

  it('knows no time left before it has a speed', () => {
    const m = new SpeedMeter()
    m.add(10, 0)
    m.add(20, 50)
    expect(m.secondsLeft(100)).toBeNull()
  })
})
