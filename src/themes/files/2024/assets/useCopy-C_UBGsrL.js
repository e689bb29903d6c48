import{c as a,u as r,ag as s}from"./index-_bRFmKA8.js";/**
 * @license lucide-vue-next v0.468.0 - ISC
 *
 * This source code is licensed under the ISC license.
 * See the LICENSE file in the root directory of this source tree.
 */const y=a("CopyIcon",[["rect",{width:"14",height:"14",x:"8",y:"8",rx:"2",ry:"2",key:"17jyea"}],["path",{d:"M4 16c-1.1 0-2-.9-2-2V4c0-1.1.9-2 2-2h10c1.1 0 2 .9 2 2",key:"zix9uf"}]]);async function u(o){if(navigator.clipboard&&window.isSecureContext)try{return await navigator.clipboard.writeText(o),!0}catch{}const e=document.createElement("textarea");e.value=o,e.setAttribute("readonly",""),e.className="copy-buffer",(document.activeElement?.closest("dialog[open]")??document.querySelector("dialog[open]")??document.body).appendChild(e);const c=document.activeElement;e.focus(),e.select(),e.setSelectionRange(0,o.length);let t=!1;try{t=document.execCommand("copy")}catch{t=!1}return e.remove(),c?.focus?.(),t}const i={code:"copy.code",link:"copy.link",command:"copy.command",content:"copy.content"};function d(){const o=r();return async function(n,c){const t=await u(c);return t?o.success(s(i[n])):o.manualCopy=c,t}}export{y as C,d as u};
