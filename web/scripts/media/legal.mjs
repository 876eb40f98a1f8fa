// The four legal page templates. Each shares one frame; the operator fills the {{NAME}}
// placeholders on the web host, so here they stay as they are, marked amber.

export const WEB_HOST = 'quvo.app'
export const APP_ADDRESS = `https://app.${WEB_HOST}`
export const TAGLINE = 'Private messages and calls, encrypted end to end.'
const SUPPORT = `support@${WEB_HOST}`
const PRIVACY = `privacy@${WEB_HOST}`
const ABUSE = `abuse@${WEB_HOST}`

export const PLACEHOLDERS = {
  COMPANY_NAME: ['privacy', 'terms', 'support', 'delete-account'],
  COMPANY_ADDRESS: ['privacy', 'terms', 'support'],
  EFFECTIVE_DATE: ['privacy', 'terms'],
  STORAGE_PROVIDER: ['privacy'],
  REPORT_RETENTION: ['privacy'],
  AUDIT_RETENTION: ['privacy', 'delete-account'],
  EU_REPRESENTATIVE: ['privacy'],
  UK_REPRESENTATIVE: ['privacy'],
  GOVERNING_LAW: ['terms'],
  JURISDICTION: ['terms'],
}

const ph = (name) => `<span class="ph">{{${name}}}</span>`
const C = ph('COMPANY_NAME')
const mail = (a) => `<a href="mailto:${a}">${a}</a>`
const h2 = (id, text) => `<h2 id="${id}">${text}</h2>`

const STYLE = `
:root { color-scheme: dark; --bg: #050506; --panel: #111114; --line: #232329; --text: #E6E7EB; --muted: #9A9DA7; --link: #C9CBD3; }
* { box-sizing: border-box; }
html { background: var(--bg); }
body { margin: 0; font: 16px/1.65 Inter, 'Segoe UI', system-ui, -apple-system, 'Helvetica Neue', Arial, sans-serif; color: var(--text); background: linear-gradient(#1C1C1F, var(--bg) 320px) no-repeat; }
a { color: var(--link); text-underline-offset: 3px; }
a:hover { color: #fff; }
.bar { display: flex; align-items: center; gap: 24px; max-width: 920px; margin: 0 auto; padding: 18px 24px; border-bottom: 1px solid var(--line); }
.brand { display: flex; align-items: center; gap: 10px; color: #fff; font-weight: 700; font-size: 18px; text-decoration: none; margin-right: auto; }
.brand img { width: 32px; height: 32px; }
.bar nav { display: flex; gap: 20px; }
.bar nav a { color: var(--muted); text-decoration: none; font-size: 15px; padding: 4px 0; border-bottom: 2px solid transparent; }
.bar nav a:hover { color: #fff; }
.bar nav a[aria-current='page'] { color: #fff; border-bottom-color: #fff; }
main { max-width: 760px; margin: 0 auto; padding: 40px 24px 64px; }
h1 { font-size: 36px; line-height: 1.2; margin: 0 0 8px; letter-spacing: -0.01em; }
.meta { color: var(--muted); margin: 0 0 32px; font-size: 14px; }
h2 { font-size: 22px; line-height: 1.3; margin: 44px 0 12px; padding-top: 8px; }
h3 { font-size: 17px; margin: 28px 0 8px; }
p, li { color: var(--text); }
ul { padding-left: 22px; }
li { margin: 6px 0; }
.lead { font-size: 18px; color: var(--link); }
.contact { background: var(--panel); border: 1px solid var(--line); border-radius: 14px; padding: 16px 20px; }
.contact p { margin: 4px 0; }
.ph { color: #F59E0B; font-weight: 600; overflow-wrap: anywhere; }
footer { border-top: 1px solid var(--line); color: var(--muted); font-size: 14px; }
footer .in { max-width: 920px; margin: 0 auto; padding: 28px 24px 40px; display: grid; gap: 6px; }
footer nav { display: flex; flex-wrap: wrap; gap: 8px 20px; margin-top: 8px; }
footer a { color: var(--muted); }
@media (max-width: 560px) {
  .bar { flex-wrap: wrap; gap: 12px 20px; padding: 14px 18px; }
  .brand { width: 100%; }
  main { padding: 28px 18px 48px; }
  h1 { font-size: 28px; }
  h2 { font-size: 20px; }
}
`.trim()

const PAGES = {
  privacy: { name: 'Privacy Policy', nav: 'Privacy', description: 'How Quvo handles your information: what it can and cannot see, what it keeps and for how long.' },
  terms: { name: 'Terms of Service', nav: 'Terms', description: 'The terms for using Quvo, which are also the end-user licence agreement for its apps.' },
  support: { name: 'Support', nav: 'Support', description: 'Answers to common questions about Quvo, security disclosures and how to reach us.' },
  'delete-account': { name: 'Delete your account', nav: 'Delete account', description: 'How to delete your Quvo account, what is deleted and what is kept for a while.' },
}

const TOP = ['privacy', 'terms', 'support']
const ALL = ['privacy', 'terms', 'support', 'delete-account']
const href = (page) => `/legal/${page}.html`

function frame(page, content) {
  const info = PAGES[page]
  const link = (p) => `<a href="${href(p)}"${p === page ? ' aria-current="page"' : ''}>${PAGES[p].nav}</a>`
  return `<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>${info.name} · Quvo</title>
<meta name="description" content="${info.description}">
<link rel="canonical" href="https://${WEB_HOST}${href(page)}">
<meta name="color-scheme" content="dark">
<meta name="theme-color" content="#050506">
<meta name="robots" content="index,follow">
<link rel="icon" href="/favicon.svg" type="image/svg+xml">
<style>
${STYLE}
</style>
</head>
<body>
<header class="bar">
<a class="brand" href="https://${WEB_HOST}/"><img src="/favicon.svg" alt="" width="32" height="32">Quvo</a>
<nav aria-label="Legal">${TOP.map(link).join('')}</nav>
</header>
<main>
${content.trim()}
</main>
<footer>
<div class="in">
<div>${TAGLINE}</div>
<div>© ${C}. All rights reserved.</div>
<nav aria-label="Legal pages">${ALL.map(link).join('')}</nav>
</div>
</footer>
</body>
</html>
`
}

const contactBlock = (lines) =>
  `<div class="contact">\n<p><strong>${C}</strong></p>\n<p>${ph('COMPANY_ADDRESS')}</p>\n${lines.map((l) => `<p>${l}</p>`).join('\n')}\n</div>`

const versionLine = `<p class="meta">Version 1.0 · Effective ${ph('EFFECTIVE_DATE')}</p>`

const privacy = `
<h1>Privacy Policy</h1>
${versionLine}
<p class="lead">Quvo is built so that we cannot read your messages or listen to your calls. This policy explains what we can see, what we keep, why, and the choices you have.</p>

${h2('provider', 'Who provides the service')}
<p>Quvo is provided by ${C}, ${ph('COMPANY_ADDRESS')} ("we", "us"). We are the controller of the personal information described in this policy. It applies to the Quvo apps for desktop and the web app at <span class="ph">${APP_ADDRESS}</span>, and to the services behind them.</p>

${h2('e2ee', 'What end-to-end encryption means here')}
<p>Every message, attachment, voice note, story and call is encrypted on your device before it leaves it, with keys that only the devices in the conversation hold. One-to-one messages use a double-ratchet protocol for each of the other person's devices; group messages use group sessions that are shared only with the members' devices; call media are encrypted with keys that only the participants have.</p>
<p>Our servers relay and store this content only as ciphertext. We do not have the keys and cannot decrypt it, and we cannot give it to anyone else. What our servers can see is listed below: mainly who you are, who you talk to and when.</p>

${h2('processed', 'Information processed')}
<h3>Information you give us</h3>
<ul>
<li><strong>Account details:</strong> your e-mail address, your display name, an optional user name, and, if you set one, the result of your password check (we never store the password itself in a readable form).</li>
<li><strong>Contacts, blocks and groups:</strong> the people you add or block, the groups you create or join, group names, roles and announcements. These are kept in the clear so that the service can route messages and enforce blocks.</li>
<li><strong>Profile pictures:</strong> stored encrypted; only your contacts' devices can decrypt them.</li>
<li><strong>Reports:</strong> when you report a person or message, the report and any messages you choose to attach as evidence. Attaching messages decrypts them on your device and sends them to us, so we can review them.</li>
<li><strong>Support requests:</strong> what you write to us and the address you write from.</li>
</ul>
<h3>Information created by your use</h3>
<ul>
<li><strong>Devices:</strong> the public keys of each of your devices, a device name, and when each device was last seen.</li>
<li><strong>Delivery data:</strong> for each encrypted message, the sender, the recipients' devices, its size and time, kept until it is delivered or expires.</li>
<li><strong>Encrypted attachments:</strong> the encrypted files you send, their size and when they were uploaded.</li>
<li><strong>Technical data:</strong> IP addresses and basic connection information in short-lived server logs, used for security and to fight abuse.</li>
<li><strong>Calls:</strong> that a call took place between participants, its start and its length; never its audio or video.</li>
</ul>

${h2('not-collected', 'Information not collected')}
<ul>
<li>The contents of your messages, attachments, voice notes, stories and calls.</li>
<li>Your address book, unless you look someone up by the address or user name you type in.</li>
<li>Your location, except when you choose to share a live location, which is end-to-end encrypted like any other message.</li>
<li>Advertising identifiers. Quvo shows no advertising and does not track you across other apps or websites.</li>
</ul>

${h2('use', 'How and why it is used')}
<ul>
<li>To provide the service: create your account, deliver messages and calls to the right devices, and keep your devices in step (performance of our contract with you).</li>
<li>To keep the service safe: prevent spam and abuse, enforce blocks and our Terms, and review reports (our legitimate interest in a safe service, and legal obligations where they apply).</li>
<li>To answer you when you contact us (performance of our contract, or our legitimate interest).</li>
<li>To meet legal obligations, such as responding to valid legal requests for the limited information we hold.</li>
</ul>
<p>We do not sell your information and do not use it for advertising or profiling.</p>

${h2('sharing', 'With whom it is shared')}
<ul>
<li><strong>People you talk to:</strong> your display name, user name, profile picture and device keys are visible to your contacts and to members of groups you are in.</li>
<li><strong>Service providers:</strong> companies that host our servers and store encrypted attachments (${ph('STORAGE_PROVIDER')}), and that deliver our e-mail. They act on our instructions and only ever receive encrypted content.</li>
<li><strong>Authorities:</strong> when the law requires it, we disclose the limited information we hold. We cannot disclose message contents because we do not have them.</li>
<li><strong>Successors:</strong> if ${C} is merged or sold, this policy continues to apply to your information.</li>
</ul>

${h2('retention', 'How long it is kept')}
<ul>
<li>Account details, contacts, blocks and groups: for as long as your account exists.</li>
<li>Undelivered encrypted messages: until they are delivered or for at most 30 days; delivered messages are deleted from our servers.</li>
<li>Encrypted attachments: until they expire or are deleted; old attachments may no longer download.</li>
<li>Reports and their evidence: ${ph('REPORT_RETENTION')} after the report is resolved.</li>
<li>Moderation audit records: ${ph('AUDIT_RETENTION')}.</li>
<li>Server logs: a few days, unless needed to investigate an attack.</li>
</ul>

${h2('storage', 'Where it is stored')}
<p>Our servers and the encrypted attachment storage of ${ph('STORAGE_PROVIDER')} may be located outside the country in which you live. Where information leaves the European Economic Area, the United Kingdom or Switzerland, we rely on adequacy decisions or on standard contractual clauses. On your own devices, Quvo keeps your history in an encrypted local database whose key is held by your operating system's credential store or protected by your passcode.</p>

${h2('security', 'Security')}
<p>Besides end-to-end encryption, we protect accounts with one-time codes sent by e-mail, optional passwords and passkeys, and we let you see and sign out every device. You can compare safety numbers with the people you talk to, to check that nobody is in between. No system is perfectly secure; if you find a weakness, please tell us (see <a href="${href('support')}#security">Security disclosures</a>).</p>

${h2('rights', 'Rights and choices')}
<ul>
<li>You can see and change your profile, your user name and your devices in the app at any time.</li>
<li>You can ask for a copy of the personal information we hold about you, ask us to correct or delete it, object to or restrict some uses, and ask for it in a portable form, by writing to ${mail(PRIVACY)}.</li>
<li>You can choose whether others see your read receipts and typing, who can add you, and whether notifications show message text.</li>
<li>You can complain to your data protection authority.</li>
</ul>

${h2('deletion', 'Deleting the account')}
<p>You can delete your account in the app, or by writing to us if you can no longer sign in. See <a href="${href('delete-account')}">Delete your account</a> for what is deleted and what is kept for a while.</p>

${h2('children', 'Children')}
<p>Quvo is not meant for children under 13, or under the higher age that the law of their country sets for consenting to online services. We delete accounts that we learn belong to them.</p>

${h2('regional', 'Regional information')}
<h3>European Economic Area, United Kingdom and Switzerland</h3>
<p>${C} is the controller. The legal bases for each use are given in "How and why it is used". Our representative in the European Union under Article 27 of the GDPR is ${ph('EU_REPRESENTATIVE')}. Our representative in the United Kingdom is ${ph('UK_REPRESENTATIVE')}. You may lodge a complaint with the supervisory authority where you live or work.</p>
<h3>California and other US states</h3>
<p>We do not sell or share personal information for cross-context behavioural advertising, and we do not use sensitive personal information to infer characteristics about you. You have the right to know, to delete, to correct and to not be discriminated against for exercising these rights. Send requests to ${mail(PRIVACY)}; an authorised agent may act for you with your signed permission.</p>
<h3>Singapore</h3>
<p>You may withdraw consent, and ask to access or correct your personal data, by writing to our data protection contact at ${mail(PRIVACY)}.</p>
<h3>Other countries</h3>
<p>Where your local law gives you further rights, we honour them. Write to ${mail(PRIVACY)}.</p>

${h2('changes', 'Changes')}
<p>We will post any change to this policy on this page with a new version number and effective date, and tell you in the app before a significant change takes effect.</p>

${h2('contact', 'Contact')}
${contactBlock([`Privacy: ${mail(PRIVACY)}`, `Support: ${mail(SUPPORT)}`])}
`

const terms = `
<h1>Terms of Service</h1>
${versionLine}
<p class="lead">These terms govern your use of Quvo. They are also the end-user licence agreement for the Quvo apps.</p>

${h2('agreement', 'Agreement')}
<p>These terms are an agreement between you and ${C}, ${ph('COMPANY_ADDRESS')} ("we", "us"). By creating an account or using Quvo you accept them and our <a href="${href('privacy')}">Privacy Policy</a>. If you do not accept them, do not use Quvo.</p>

${h2('eligibility', 'Eligibility')}
<p>You must be at least 13 years old, or older where the law of your country requires it, and able to enter into this agreement. You may not use Quvo if you are barred from doing so under the laws that apply to you, or if we have previously closed your account for breaking these terms.</p>

${h2('account', 'Account')}
<p>You sign in with an e-mail address that you control. You are responsible for the devices signed in to your account and for keeping your e-mail, password and passcode safe. Tell us at once at ${mail(SUPPORT)} if you think someone else has access to your account. One person may hold one account; accounts may not be sold or transferred.</p>

${h2('licence', 'Licence to use the product')}
<p>We grant you a personal, worldwide, royalty-free, non-transferable and non-exclusive licence to install and use the Quvo apps on devices that you own or control, for as long as these terms apply. You may not copy, modify, sell or distribute the apps, reverse engineer them except where the law allows it, or use them to build a competing service. Updates are covered by this licence.</p>

${h2('acceptable-use', 'Acceptable use')}
<p>You agree not to use Quvo to:</p>
<ul>
<li>break the law, or promote or help anyone else to do so;</li>
<li>share content that sexually exploits children, or promotes terrorism or violent extremism;</li>
<li>harass, threaten, bully or impersonate others, or share private images of anyone without consent;</li>
<li>send spam, bulk or automated messages, or collect information about others without their consent;</li>
<li>spread malware, or attack, overload or probe our systems or other users' devices;</li>
<li>get around blocks, limits, suspensions or other measures we or other users take.</li>
</ul>

${h2('moderation', 'Reporting, blocking and moderation')}
<p>You can block anyone and report people and messages from the app, or by writing to ${mail(ABUSE)}. Because content is end-to-end encrypted, we can review only what a report includes: the messages that the reporter chooses to attach and the account data we hold. We may warn, restrict, suspend or close accounts that break these terms, and we keep records of those decisions. If you think we got a decision wrong, write to ${mail(ABUSE)} and we will look at it again.</p>

${h2('content', "The user's content")}
<p>You own what you send. You give us only the permission we need to store and relay your encrypted content to the people you send it to. You are responsible for what you send and confirm that you have the rights to share it.</p>

${h2('encryption', 'Encryption and its limits')}
<p>We cannot read your messages or recover them for you. If you lose all your devices and have no backup, your history is gone. Encryption protects content in transit and on our servers; it does not protect against someone who has your unlocked device, against screenshots, or against a recipient who shares what you sent. Check safety numbers to be sure who you are talking to.</p>

${h2('termination', 'Suspension and termination')}
<p>You may stop using Quvo and delete your account at any time (see <a href="${href('delete-account')}">Delete your account</a>). We may suspend or close your account if you break these terms, if the law requires it, or if your use puts others or the service at risk. Where we can, we will tell you why. These terms end when your account is deleted; the sections that by their nature should survive will do so.</p>

${h2('third-parties', 'Third parties and app stores')}
<p>Quvo may let you open links to services that we do not control, and those services have their own terms. If you got the app from an app store, that store's terms also apply to your download, and the store is not responsible for the app or its support.</p>
<h3>Additional terms for the Apple App Store</h3>
<p>If you downloaded Quvo from the Apple App Store: this agreement is between you and ${C}, not Apple; Apple has no duty to provide maintenance or support; if the app fails to conform to any warranty, you may notify Apple for a refund of its price, and Apple has no other warranty obligation; Apple is not responsible for any claims relating to the app, including product liability, legal conformity or intellectual property claims; you confirm that you are not located in a country subject to a US government embargo and are not on a US government list of prohibited parties; and Apple and its subsidiaries are third-party beneficiaries of this agreement and may enforce it against you.</p>

${h2('disclaimers', 'Disclaimers')}
<p>Quvo is provided "as is" and "as available". To the extent the law allows, we give no warranty that it will be uninterrupted, error-free or fit for a particular purpose. Quvo is not a replacement for emergency services.</p>

${h2('liability', 'Limitation of liability')}
<p>To the extent the law allows, we are not liable for indirect, incidental, special, consequential or punitive damages, or for lost data, profits or goodwill, and our total liability for any claim relating to Quvo is limited to the greater of the amount you paid us in the last twelve months and one hundred euros. Nothing in these terms limits liability that cannot be limited by law, such as for death or personal injury caused by negligence, or for fraud.</p>

${h2('indemnity', 'Indemnity')}
<p>If your breach of these terms or of the law leads to a claim against us by someone else, you agree to compensate us for the reasonable costs of that claim, to the extent the law allows.</p>

${h2('disputes', 'Governing law and disputes')}
<p>These terms are governed by ${ph('GOVERNING_LAW')}. Disputes will be settled by ${ph('JURISDICTION')}. If you are a consumer, you keep the protection of the mandatory laws of the country where you live and may bring claims there. Please write to ${mail(SUPPORT)} first; most problems can be solved quickly.</p>

${h2('export', 'Export and sanctions')}
<p>You may not use Quvo where, or if you are a person to whom, export control or sanctions laws forbid its provision.</p>

${h2('changes', 'Changes')}
<p>We may change these terms. We will post the new version on this page with a new version number and effective date and tell you in the app before a significant change takes effect. If you keep using Quvo after that, the new terms apply; if you do not accept them, delete your account.</p>

${h2('general', 'General')}
<p>These terms, with the Privacy Policy, are the whole agreement between you and us about Quvo. If a part of them cannot be enforced, the rest stays in effect. If we do not enforce a part at once, we do not give it up. You may not transfer your rights under these terms; we may transfer ours to a successor that takes over the service.</p>

${h2('contact', 'Contact')}
${contactBlock([`Support: ${mail(SUPPORT)}`, `Abuse reports: ${mail(ABUSE)}`])}
`

const faq = [
  ['How do I join Quvo?', 'Open the app or the web app, enter your e-mail address and type in the code we send you. Choose a name, and, if you like, a user name that others can find you by.'],
  ['Can Quvo read my messages?', 'No. Messages, attachments, voice notes and calls are encrypted on your device with keys that only the devices in the conversation hold. Our servers only relay ciphertext.'],
  ['I have a new phone or computer. How do I move my chats?', 'Sign in on the new device, then use Transfer in the Me section of your old device to move your history directly between the two, or restore an encrypted backup file that you saved. Without either, the new device starts with an empty history.'],
  ['How do I block someone?', "Open the chat, tap the person's name and choose Block. They can no longer message or call you, and are not told that you blocked them. You can also report them from the same screen."],
  ['How do I check that I am talking to the right person?', "Open the chat, tap the person's name and compare the safety number with theirs, in person or on a call, or scan their code. If the numbers match, nobody is in between."],
  ['I lost my phone. What should I do?', 'Sign in on another device and remove the lost one under Devices in the Me section. It is signed out at once and no longer receives messages. If you set a passcode, the data on the lost device stays encrypted.'],
  ['Why do notifications not show the message text?', 'Messages are decrypted only on your device, and you may have chosen to hide text in notifications. Open the app to read the message, or change this in the notification settings.'],
  ['Why does an old attachment no longer download?', 'Encrypted attachments are kept on our servers for a limited time. Once they expire, only devices that already downloaded them still have them.'],
  ['How do I delete my account?', `See <a href="${href('delete-account')}">Delete your account</a>.`],
]

const support = `
<h1>Support</h1>
<p class="lead">Answers to common questions. If yours is not here, write to us.</p>

${h2('faq', 'Frequently asked questions')}
${faq.map(([q, a]) => `<h3>${q}</h3>\n<p>${a}</p>`).join('\n')}

${h2('security', 'Security disclosures')}
<p>If you have found a security weakness in Quvo, please write to ${mail(SUPPORT)} with "Security" in the subject and the details needed to reproduce it. Give us a reasonable time to fix it before you publish it, do not access other people's data, and do not disrupt the service. We will answer within a few working days and keep you informed. To report abuse instead, write to ${mail(ABUSE)}.</p>

${h2('contact', 'Contact')}
${contactBlock([`Support: ${mail(SUPPORT)}`, `Abuse reports: ${mail(ABUSE)}`])}
`

const deleteAccount = `
<h1>Delete your account</h1>
<p class="lead">You can delete your Quvo account at any time. Deletion cannot be undone.</p>

${h2('in-app', 'In the app')}
<ol>
<li>Open the <strong>Me</strong> section.</li>
<li>Choose <strong>Security</strong>, then <strong>Delete account</strong>.</li>
<li>Confirm, with your password if you set one.</li>
</ol>
<p>Your account is deleted at once and every device is signed out.</p>

${h2('cannot-sign-in', 'If you can no longer sign in')}
<p>Write to ${mail(SUPPORT)} from the e-mail address of the account and ask for it to be deleted. To protect you, we will send a code to that address and delete the account once you confirm it.</p>

${h2('deleted', 'What is deleted')}
<ul>
<li>Your profile: e-mail address, display name, user name, profile picture and password check.</li>
<li>Your devices and their keys, your contacts, contact requests, blocks and lists.</li>
<li>Your group memberships; groups you own pass to another member or end.</li>
<li>Encrypted messages and attachments waiting for delivery to you.</li>
</ul>
<p>Messages you already sent stay on the devices of the people who received them, as they would with any message. Your own devices delete their local history when they are signed out.</p>

${h2('kept', 'What is kept and for how long')}
<ul>
<li>Moderation audit records, such as decisions on reports about your account: ${ph('AUDIT_RETENTION')}.</li>
<li>Information we must keep by law, for as long as the law requires.</li>
<li>Server logs, for a few days.</li>
</ul>
<p>${C} keeps nothing else once your account is deleted.</p>
`

export function legalPages() {
  return {
    privacy: frame('privacy', privacy),
    terms: frame('terms', terms),
    support: frame('support', support),
    'delete-account': frame('delete-account', deleteAccount),
  }
}
