// @vitest-environment jsdom
import { describe, expect, it } from 'vitest'
import { renderMarkdown } from './markdown'
import { sanitizeHtml } from './sanitize'

const ORIGIN = 'http://192.168.1.5:29344'

function dom(html: string): DocumentFragment {
  const tpl = document.createElement('template')
  tpl.innerHTML = html
  return tpl.content
}

describe('Markdown rendering keeps GitHub-flavoured structure', () => {
  it('keeps a table with its header row and alignment', () => {
    const out = dom(renderMarkdown('| Name | Size |\n| :--- | ---: |\n| a.txt | 3 B |\n| b.bin | 1 KiB |') ?? '')
    expect([...out.querySelectorAll('thead th')].map((th) => th.textContent)).toEqual(['Name', 'Size'])
    expect(out.querySelectorAll('tbody tr')).toHaveLength(2)
    expect(out.querySelector('tbody td:last-child')?.getAttribute('align')).toBe('right')
  })

  it('keeps task lists as read-only boxes and code blocks with their language', () => {
    const out = dom(renderMarkdown('- [x] done\n- [ ] open\n\n```js\nlet a = 1 < 2\n```') ?? '')
    const boxes = [...out.querySelectorAll('input')] as HTMLInputElement[]
    expect(boxes.map((b) => [b.type, b.hasAttribute('checked'), b.disabled])).toEqual([
      ['checkbox', true, true],
      ['checkbox', false, true],
    ])
    expect(out.querySelector('pre code.language-js')?.textContent).toBe('let a = 1 < 2\n')
  })

  it('shows HTML written in the text as text', () => {
    const out = dom(renderMarkdown('a <b onclick="x()">b</b>\n\n<img src=x onerror=alert(1)>\n\n<script>alert(1)</script>') ?? '')
    expect(out.querySelectorAll('b, img, script')).toHaveLength(0)
    expect(out.textContent).toContain('<b onclick="x()">b</b>')
    expect(out.textContent).toContain('<img src=x onerror=alert(1)>')
  })

  it('keeps Markdown links and images, minus scripted addresses', () => {
    const out = dom(renderMarkdown('[bad](javascript:alert(1)) [ok](https://example.org/) ![logo](/assets/logo.png)') ?? '')
    expect([...out.querySelectorAll('a')].map((a) => a.getAttribute('href'))).toEqual([null, 'https://example.org/'])
    expect(out.querySelector('img')?.getAttribute('src')).toBe('/assets/logo.png')
  })
})

describe('sanitizeHtml blocks what could run', () => {
  it.each([
    ['script element', '<p>a<script>alert(1)</script></p>'],
    ['event handler', '<p onclick="alert(1)">a</p>'],
    ['javascript: link', '<a href="javascript:alert(1)">a</a>'],
    ['text input', '<input type="text" value="x" onfocus="alert(1)" autofocus>'],
    ['iframe', '<iframe src="/"></iframe>'],
    ['style attribute', '<p style="position:fixed">a</p>'],
  ])('%s', (_name, input) => {
    const out = sanitizeHtml(input, ORIGIN)
    expect(out).not.toMatch(/<script|onclick|onfocus|javascript:|<iframe|style=|type="text"/i)
  })

  it.each([
    ['same-origin image stays', '<img src="/assets/logo.png" alt="logo">', 'img', null],
    ['inline png stays', '<img src="data:image/png;base64,iVBOR" alt="x">', 'img', null],
    ['other site becomes a link', '<img src="https://example.org/a.png" alt="chart">', 'a', 'chart'],
    ['scripted source becomes its description', '<img src="javascript:alert(1)" alt="pic">', null, 'pic'],
    ['svg data becomes its description', '<img src="data:image/svg+xml,<svg/>" alt="vector">', null, 'vector'],
  ])('%s', (_name, input, tag, text) => {
    const out = dom(sanitizeHtml(input, ORIGIN))
    if (tag === 'img') {
      expect(out.querySelector('img')).not.toBeNull()
      return
    }
    expect(out.querySelector('img')).toBeNull()
    if (tag) expect(out.querySelector(tag)?.textContent).toBe(text)
    else expect(out.textContent).toBe(text)
  })
})
