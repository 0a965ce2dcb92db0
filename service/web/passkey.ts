// Passkeys on the pages that offer them: a form marked data-passkey="register" or "signin"
// asks the server for the ceremony's options, lets the browser's authenticator answer, and
// then posts the answer with the form.

// The options come as JSON, which browsers of 2024 on parse themselves.
type Options = PublicKeyCredentialCreationOptionsJSON & PublicKeyCredentialRequestOptionsJSON;

function problem(form: HTMLFormElement, text: string): void {
  let p = form.querySelector<HTMLElement>('.problem');
  if (!p) {
    p = document.createElement('p');
    p.className = 'problem';
    p.setAttribute('role', 'alert');
    form.prepend(p);
  }
  p.textContent = text;
}

async function answer(kind: string, options: Options): Promise<Credential | null> {
  if (kind === 'register') {
    return navigator.credentials.create({
      publicKey: PublicKeyCredential.parseCreationOptionsFromJSON(options),
    });
  }
  return navigator.credentials.get({
    publicKey: PublicKeyCredential.parseRequestOptionsFromJSON(options),
  });
}

for (const form of document.querySelectorAll<HTMLFormElement>('form[data-passkey]')) {
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    const kind = form.dataset.passkey ?? '';
    const field = (name: string) => form.elements.namedItem(name) as HTMLInputElement;
    const asked = await fetch('/passkeys/options', {
      method: 'POST',
      body: new URLSearchParams({ csrf: field('csrf').value, kind }),
    });
    if (!asked.ok) return problem(form, 'Passkeys are not available now. Reload the page.');
    let credential: Credential | null;
    try {
      credential = await answer(kind, (await asked.json()) as Options);
    } catch {
      credential = null;
    }
    if (!credential) return problem(form, 'No passkey was used. Try again.');
    field('response').value = JSON.stringify((credential as PublicKeyCredential).toJSON());
    // Posts without this handler again.
    form.submit();
  });
}
