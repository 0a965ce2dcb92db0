// The web app's look: one calm dark theme for every page, served as style sheets of the site
// (the pages' content policies allow no inline style).

const theme = `
[hidden]{display:none!important}
:root{color-scheme:dark;--bg:#101216;--surface:#171a20;--raised:#1e222a;--line:#2b3039;--line-strong:#3a404c;
--text:#e8eaef;--muted:#9ba3b0;--faint:#6f7785;--accent:#6ea8ff;--accent-strong:#3f7fe6;--ok:#45d09a;--warn:#f0b94a;--bad:#ff7a7a;
--radius:8px;--shadow:0 14px 40px rgba(0,0,0,.5)}
*{box-sizing:border-box}
html,body{margin:0;background:var(--bg);color:var(--text);font:15px/1.5 system-ui,-apple-system,"Segoe UI",Roboto,Ubuntu,Cantarell,"Noto Sans",sans-serif;-webkit-font-smoothing:antialiased}
a{color:var(--accent)}a:hover{color:#9cc3ff}
:focus-visible{outline:2px solid var(--accent);outline-offset:2px}
button,.button{display:inline-flex;align-items:center;justify-content:center;gap:.4rem;font:inherit;font-size:14px;line-height:1;color:var(--text);
background:var(--raised);border:1px solid var(--line-strong);border-radius:6px;padding:.5rem .9rem;cursor:pointer;white-space:nowrap;text-decoration:none}
button:hover:not(:disabled),.button:hover{background:#272c36;color:var(--text)}
button:disabled{opacity:.45;cursor:default}
button.primary,.button.primary{background:var(--accent-strong);border-color:#5b93f0;color:#fff}
button.primary:hover:not(:disabled),.button.primary:hover{background:#4d8cf0}
button.danger,.button.danger{color:#ffc2c2;border-color:#5c3338;background:#2a1c1f}
button.danger:hover:not(:disabled){background:#432428}
.dot{display:inline-block;width:8px;height:8px;border-radius:50%;background:var(--faint);flex:none}
.dot.on{background:var(--ok);box-shadow:0 0 0 3px rgba(69,208,154,.15)}
`;

// Home, sign-in, approval and error pages: a header with the product's name and a column.
export const pageStyle = `${theme}
body{min-height:100vh;display:flex;flex-direction:column}
.top{display:flex;align-items:center;gap:1rem;height:56px;padding:0 clamp(1rem,4vw,2rem);border-bottom:1px solid var(--line);background:var(--surface)}
.brand{display:inline-flex;align-items:center;gap:.55rem;font-weight:650;letter-spacing:.01em;color:var(--text);text-decoration:none}
.brand:hover{color:var(--text)}
.logo{width:22px;height:22px;border-radius:6px;background:linear-gradient(135deg,#6ea8ff,#45d09a)}
.tag{font-size:12px;font-weight:500;color:var(--muted);border:1px solid var(--line-strong);border-radius:999px;padding:.05rem .5rem}
.who{margin-left:auto;display:flex;align-items:center;gap:.75rem;color:var(--muted);font-size:14px;min-width:0}
.who span{overflow:hidden;text-overflow:ellipsis;white-space:nowrap}
.who form{margin:0}
main{width:100%;max-width:46rem;margin:0 auto;padding:clamp(1.5rem,5vw,3rem) clamp(1rem,4vw,2rem) 4rem}
main.narrow{max-width:28rem}
h1{font-size:26px;line-height:1.25;font-weight:650;margin:0 0 .5rem}
h2{font-size:16px;margin:2rem 0 .5rem}
p{margin:.5rem 0 1rem;color:var(--muted)}
p strong,li strong{color:var(--text)}
.card{background:var(--surface);border:1px solid var(--line);border-radius:12px;padding:1.5rem;box-shadow:var(--shadow)}
label{display:block;font-size:14px;font-weight:550;margin:0 0 .4rem}
input{width:100%;font:inherit;color:var(--text);background:var(--bg);border:1px solid var(--line-strong);border-radius:6px;padding:.65rem .75rem}
input:focus{border-color:var(--accent);outline:none;box-shadow:0 0 0 3px rgba(110,168,255,.25)}
form .actions{display:flex;gap:.6rem;flex-wrap:wrap;margin-top:1.1rem}
form .actions.full button{flex:1}
.problem{color:#ffc2c2;background:#2a1c1f;border:1px solid #5c3338;border-radius:6px;padding:.55rem .8rem}
.hint{font-size:13px;color:var(--faint)}
.code{font:600 28px/1.2 ui-monospace,"DejaVu Sans Mono",monospace;letter-spacing:.14em;color:var(--text);background:var(--bg);border:1px dashed var(--line-strong);border-radius:8px;padding:.6rem 1rem;display:inline-block;margin:.25rem 0 1rem}
code{font:13px ui-monospace,"DejaVu Sans Mono",monospace;background:var(--raised);border:1px solid var(--line);border-radius:4px;padding:.1rem .35rem;color:var(--text)}
.computers{list-style:none;margin:1.25rem 0 0;padding:0;display:grid;gap:.6rem}
.computer{display:flex;align-items:center;gap:.9rem;background:var(--surface);border:1px solid var(--line);border-radius:10px;padding:.85rem 1rem}
.computer .about{display:flex;flex-direction:column;min-width:0;flex:1}
.computer .about strong{overflow:hidden;text-overflow:ellipsis;white-space:nowrap}
.computer .meta{font-size:13px;color:var(--muted)}
.computer.offline .button{opacity:.75}
.empty{border:1px dashed var(--line-strong);border-radius:10px;padding:1.25rem;margin-top:1.25rem}
.empty p{margin:.25rem 0}
@media (max-width:560px){.who span{display:none}.computer{flex-wrap:wrap}.computer .button{width:100%}}
`;

// The view page: a slim toolbar over the computer's picture, which takes all the rest.
export const viewStyle = `${theme}
html,body{height:100%;font-size:14px}
body{display:flex;flex-direction:column;overflow:hidden;background:#000}
.bar{position:relative;z-index:5;flex:none;display:flex;align-items:center;gap:.6rem;height:44px;padding:0 .6rem;background:rgba(23,26,32,.96);
border-bottom:1px solid var(--line);transition:transform .18s ease,opacity .18s ease}
body.immersive .bar{position:absolute;left:0;right:0;top:0;backdrop-filter:blur(8px);background:rgba(23,26,32,.88);box-shadow:0 6px 20px rgba(0,0,0,.45)}
body.immersive.bar-away .bar{transform:translateY(-100%);opacity:0;pointer-events:none}
.back{display:inline-flex;align-items:center;gap:.2rem;color:var(--muted);text-decoration:none;white-space:nowrap;padding:.3rem .35rem;border-radius:6px}
.back:hover{color:var(--text);background:var(--raised)}
.name{font-weight:600;white-space:nowrap;overflow:hidden;text-overflow:ellipsis;max-width:22vw;min-width:2em}
.status{display:inline-flex;align-items:center;gap:.45rem;color:var(--muted);white-space:nowrap;font-size:13px;padding:.2rem .6rem;border-radius:999px;background:var(--raised);border:1px solid var(--line)}
.status::before{content:"";width:8px;height:8px;border-radius:50%;background:var(--warn);flex:none}
.status[data-state=live]{color:var(--text)}
.status[data-state=live]::before{background:var(--ok);box-shadow:0 0 0 3px rgba(69,208,154,.18)}
.status[data-state=paused]::before{background:var(--muted)}
.status[data-state=ended]::before{background:var(--bad)}
.status[data-state=connecting]::before,.status[data-state=recovering]::before{animation:pulse 1.2s ease-in-out infinite}
@keyframes pulse{50%{opacity:.3}}
.pill{padding:.2rem .65rem;border-radius:999px;font-size:12px;background:#3b2f14;color:var(--warn);white-space:nowrap;overflow:hidden;text-overflow:ellipsis;min-width:0}
.grow{flex:1;min-width:0}
.tools{display:flex;align-items:center;gap:.4rem}
.bar button{padding:.4rem .6rem;font-size:13px;height:30px}
.bar button svg{width:16px;height:16px;flex:none;fill:none;stroke:currentColor;stroke-width:1.8;stroke-linecap:round;stroke-linejoin:round}
.bar button[aria-pressed=true]{background:#24324a;border-color:#41618f;color:#cfe0ff}
.seg{display:inline-flex;border:1px solid var(--line-strong);border-radius:6px;overflow:hidden;height:30px}
.seg button{border:0;border-radius:0;height:28px;background:transparent;color:var(--muted);padding:.35rem .6rem}
.seg button+button{border-left:1px solid var(--line-strong)}
.seg button[aria-checked=true]{background:#24324a;color:#cfe0ff}
.seg button:focus-visible{outline-offset:-2px}
.switch{gap:.5rem;background:transparent!important;border-color:transparent!important;color:var(--muted)}
.switch:hover:not(:disabled){color:var(--text)}
.switch .track{position:relative;width:28px;height:16px;border-radius:999px;background:var(--line-strong);transition:background .15s}
.switch .track::after{content:"";position:absolute;left:2px;top:2px;width:12px;height:12px;border-radius:50%;background:#cfd4dc;transition:transform .15s}
.switch[aria-checked=true]{color:var(--text)}
.switch[aria-checked=true] .track{background:var(--accent-strong)}
.switch[aria-checked=true] .track::after{transform:translateX(12px);background:#fff}
.menu-wrap{position:relative}
.menu{position:absolute;right:0;top:calc(100% + 6px);z-index:20;width:19rem;padding:.35rem;background:var(--surface);border:1px solid var(--line-strong);border-radius:10px;box-shadow:var(--shadow)}
.menu [role=menuitemradio]{display:grid;grid-template-columns:1.1rem 1fr;gap:.1rem .5rem;width:100%;height:auto;text-align:left;justify-content:start;align-items:start;
background:transparent;border:0;border-radius:6px;padding:.5rem .55rem;line-height:1.3}
.menu [role=menuitemradio]:hover,.menu [role=menuitemradio]:focus-visible{background:var(--raised);outline:none}
.menu [role=menuitemradio]::before{content:"";grid-row:span 2;width:8px;height:8px;margin:.3rem 0 0 .2rem;border-radius:50%;border:1.5px solid var(--faint)}
.menu [role=menuitemradio][aria-checked=true]::before{background:var(--accent);border-color:var(--accent)}
.menu .what{font-size:12px;color:var(--muted);white-space:normal}
.menu-foot{margin:.3rem .2rem .1rem;padding:.5rem .4rem .2rem;border-top:1px solid var(--line);font-size:12px;color:var(--muted)}
.tool-slot{display:contents}
.view{position:relative;flex:1;min-height:0}
#stage{position:absolute;inset:0;overflow:hidden;background:#000;outline:none;touch-action:none;user-select:none}
#stage.scrolls{overflow:auto;scrollbar-color:#3a404c #000}
#stage.remote-cursor{cursor:none}
video{position:absolute;left:0;top:0;display:block;width:100%;height:100%;object-fit:contain;background:#000}
#cursor{position:absolute;left:0;top:0;pointer-events:none;will-change:transform;z-index:1}
.notice{position:absolute;inset:0;z-index:3;display:flex;align-items:center;justify-content:center;padding:1.5rem;background:rgba(10,11,14,.78);backdrop-filter:blur(2px)}
.notice .card{display:flex;flex-direction:column;align-items:center;gap:.35rem;max-width:32rem;padding:1.75rem 2rem;text-align:center;background:var(--surface);border:1px solid var(--line);border-radius:14px;box-shadow:var(--shadow)}
.notice h2{margin:0;font-size:18px;font-weight:650}
.notice h2:empty{display:none}
.notice p{margin:0;color:var(--muted)}
#notice-text{color:var(--text)}
.notice[data-state=connecting] .card::before,.notice[data-state=recovering] .card::before{content:"";display:block;margin:0 auto .75rem;width:28px;height:28px;border-radius:50%;border:3px solid var(--line-strong);border-top-color:var(--accent);animation:spin 1s linear infinite}
.notice[data-state=ended] .card{border-color:#4a2d31}
@keyframes spin{to{transform:rotate(360deg)}}
.detail{color:var(--faint)!important;font:12px ui-monospace,"DejaVu Sans Mono",monospace}
.detail:empty{display:none}
.notice .actions{display:flex;gap:.6rem;margin-top:1rem;flex-wrap:wrap;justify-content:center}
.notice[data-state=connecting] .actions,.notice[data-state=recovering] .actions{display:none}
.banner{position:absolute;left:0;right:0;margin:0 auto;width:fit-content;top:.75rem;z-index:4;display:flex;align-items:center;gap:.75rem;max-width:calc(100% - 2rem);
padding:.5rem .6rem .5rem .9rem;background:#2e2713;border:1px solid #5a4a1e;color:#ffe2a3;border-radius:8px;box-shadow:var(--shadow);font-size:13px}
body.immersive .banner{top:3.5rem}
.banner button{padding:.25rem .55rem;font-size:12px;height:auto}
.stats{position:absolute;left:.75rem;bottom:.75rem;z-index:4;width:min(20rem,calc(100% - 1.5rem));max-height:calc(100% - 1.5rem);overflow:auto;padding:.7rem .85rem;
background:rgba(16,18,22,.88);backdrop-filter:blur(6px);border:1px solid var(--line);border-radius:10px;font:12px/1.45 ui-monospace,"DejaVu Sans Mono",monospace;pointer-events:none}
.stats h3{margin:.5rem 0 .2rem;font:600 11px system-ui,sans-serif;letter-spacing:.06em;text-transform:uppercase;color:var(--faint)}
.stats h3:first-child{margin-top:0}
.stats dl{display:grid;grid-template-columns:auto 1fr;gap:.1rem .8rem;margin:0}
.stats dt{color:var(--muted)}.stats dd{margin:0;text-align:right;color:var(--text);overflow-wrap:anywhere}
.panels{position:fixed;right:1rem;bottom:1rem;z-index:6;display:flex;flex-direction:column;gap:.6rem;align-items:flex-end;width:min(28rem,calc(100vw - 2rem));pointer-events:none}
.panel{pointer-events:auto;width:100%;padding:.9rem 1rem;background:var(--surface);border:1px solid var(--line);border-radius:10px;box-shadow:var(--shadow)}
.panel h2{margin:0 0 .25rem;font-size:14px}
.panel p{margin:0 0 .6rem;color:var(--muted);font-size:13px}
textarea{width:100%;resize:vertical;padding:.5rem;font:12px/1.45 ui-monospace,"DejaVu Sans Mono",monospace;color:var(--text);background:var(--bg);border:1px solid var(--line);border-radius:6px}
.actions{display:flex;gap:.5rem;justify-content:flex-end;margin-top:.6rem}
.toast{position:fixed;left:0;right:0;margin:0 auto;width:fit-content;bottom:1.25rem;z-index:7;max-width:calc(100vw - 2rem);padding:.55rem 1rem;background:var(--raised);border:1px solid var(--line-strong);border-radius:8px;font-size:13px;box-shadow:var(--shadow)}
@media (max-width:1100px){.bar .label{display:none}.bar button{padding:.4rem .5rem}.switch .label{display:inline}}
@media (max-width:820px){.name,.back .label,#input-off{display:none}.switch .label{display:none}}
@media (max-width:560px){#quality-label{display:none}.bar{gap:.35rem;padding:0 .35rem}.status{font-size:0;padding:.35rem}.status::before{margin:0}.seg button{padding:.35rem .4rem}.tools{gap:.25rem}}
/* The file transfers' panel and buttons, which web/files.ts makes. */
.files-list{position:fixed;left:1rem;bottom:1rem;display:flex;flex-direction:column;gap:.5rem;width:min(24rem,calc(100vw - 2rem));z-index:2}
.files-row{padding:.6rem .8rem;background:var(--bar,#1a1c20);border:1px solid var(--line,#2d3038);border-radius:10px;box-shadow:0 8px 24px rgba(0,0,0,.45)}
.files-head{display:flex;align-items:center;gap:.5rem}
.files-name{flex:1;min-width:0;font-weight:600;white-space:nowrap;overflow:hidden;text-overflow:ellipsis}
.files-dir{color:var(--muted,#9aa1ad);font-size:12px}
.files-row progress{display:block;width:100%;height:6px;margin:.45rem 0 .3rem;accent-color:var(--accent,#5b9bff)}
.files-line{color:var(--muted,#9aa1ad);font-size:12px;overflow-wrap:anywhere}
.files-row[data-phase=failed] .files-line{color:var(--bad,#ff6b6b)}
.files-row[data-phase=saved] .files-line,.files-row[data-phase=downloaded] .files-line{color:var(--ok,#3fcf8e)}
.files-row button{padding:.15rem .6rem;font-size:12px}
@media (max-width:1700px){#send-file .label,#get-file .label{display:none}}
#stage.files-drop::after{content:"Drop to send to the computer";position:absolute;inset:.75rem;display:flex;align-items:center;justify-content:center;border:2px dashed var(--accent,#5b9bff);border-radius:12px;background:rgba(12,13,15,.6);font-size:16px;pointer-events:none}
`;
