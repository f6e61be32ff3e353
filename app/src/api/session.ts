// The stored session, removed at sign-out.
import { loadStore } from './plugins';

export async function clearStoredSession() {
  const store = await loadStore();
  await store.delete('auth_token');
  await store.delete('expired_at');
  await store.delete('account');
  await store.save();
}
