import { describe, expect, it } from 'vitest'
import { renderMarkdown } from './markdown'
import { sanitizeHtml } from './sanitize'

describe('sanitizeHtml', () => {
  it.each([
    ['script element', '<p>hi</p><script>alert(1)</script>', '<p>hi</p>'],
    ['event attribute', '<img src="a.png" onerror="alert(1)">', '<img src="a.png">'],
    ['javascript link', '<a href="javascript:alert(1)">x</a>', '<a>x</a>'],
    ['style attribute', '<p style="color:red" class="note">x</p>', '<p class="note">x</p>'],
    ['element outside the list keeps its text', '<table><tbody><tr><td>cell</td></tr></tbody></table>', 'cell'],
    ['iframe', '<iframe src="https://x.test"></iframe>ok', 'ok'],
  ])('removes %s', (_name, input, expected) => {
    expect(sanitizeHtml(input)).toBe(expected)
  })

  it.each([
    ['web link', '<a href="https://example.com" title="t">w</a>'],
    ['mail link', '<a href="mailto:a@example.com">m</a>'],
    ['telephone link', '<a href="tel:+8610">t</a>'],
    ['allowed formatting', '<h2>t</h2><blockquote><p><strong>b</strong><em>e</em><u>u</u></p></blockquote>'],
    ['code block', '<pre><code class="language-js">x</code></pre>'],
  ])('keeps %s', (_name, input) => {
    expect(sanitizeHtml(input)).toBe(input)
  })
})

describe('renderMarkdown', () => {
  it('renders Markdown and strips an embedded script', () => {
    const html = renderMarkdown('# Title\n\n**bold** <script>alert(1)</script><img src=x onerror=alert(1)>')
    expect(html).toContain('<h1>Title</h1>')
    expect(html).toContain('<strong>bold</strong>')
    expect(html).not.toMatch(/script|onerror/i)
  })
})
