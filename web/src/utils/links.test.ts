import { describe, expect, it } from 'vitest'
import { curlCommand, isFileShare, pickupLink, rawLink, resumableCommand } from './links'

describe('links', () => {
  it('pickup links open the retrieve route with the code', () => {
    expect(pickupLink('http://192.168.1.5:29344', '12345')).toBe('http://192.168.1.5:29344/#/?code=12345')
  })

  it('the download command fetches the raw link for any share', () => {
    expect(rawLink('http://h:1', 'ab cd')).toBe('http://h:1/s/ab%20cd')
    expect(curlCommand('http://h:1', '12345')).toBe("curl -fOJ 'http://h:1/s/12345'")
  })

  it('the resumable command names the file and carries the pickup\'s key', () => {
    expect(resumableCommand('http://h:1', '12345', '/share/download?key=abc123&code=12345', "it's a.bin")).toBe(
      "curl -fC - -o 'it'\\''s a.bin' 'http://h:1/s/12345?key=abc123'",
    )
    expect(resumableCommand('http://h:1', '12345', '/share/download?code=12345', 'a.bin')).toBeNull()
  })

  it.each([
    ['download link', { name: 'a.bin', text: '/share/download?key=k&code=1' }, true],
    ['absolute download link', { name: 'a.bin', text: 'http://h/share/download?key=k&code=1' }, true],
    ['a text named like a file', { name: 'Text', text: 'hello' }, false],
    ['a text that mentions the path', { name: 'Text', text: 'see /share/download?x' }, false],
  ])('%s', (_name, detail, expected) => {
    expect(isFileShare(detail)).toBe(expected)
  })
})
