// OpenSSH's sshd on loopback for the SFTP pages: a host key and a client key made for the run, the
// client's accepted, files served from the run's folder. HOME is pointed at a folder of the run
// first, since a daemon started afterwards also reads ~/.ssh/known_hosts: the test's, never the
// user's.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, writeFileSync, readFileSync, mkdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { freePort } from './daemon.mjs';
import { waitFor } from './wait.mjs';

function keygen(path) {
  execFileSync('ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-C', 'test', '-f', path]);
}

export async function startSshd() {
  const dir = mkdtempSync(join(tmpdir(), 'dovrik-sshd-'));
  process.env.HOME = join(dir, 'home');
  mkdirSync(process.env.HOME);
  const user = execFileSync('id', ['-un'], { encoding: 'utf8' }).trim();
  keygen(join(dir, 'host'));
  keygen(join(dir, 'client'));
  writeFileSync(join(dir, 'authorized_keys'), readFileSync(join(dir, 'client.pub')));
  const port = await freePort();
  writeFileSync(
    join(dir, 'sshd_config'),
    [
      `ListenAddress 127.0.0.1:${port}`,
      `HostKey ${join(dir, 'host')}`,
      'PidFile none',
      'UsePAM no',
      'StrictModes no',
      'PermitRootLogin prohibit-password',
      'PasswordAuthentication no',
      'KbdInteractiveAuthentication no',
      `AuthorizedKeysFile ${join(dir, 'authorized_keys')}`,
      'Subsystem sftp internal-sftp',
      '',
    ].join('\n'),
  );
  mkdirSync('/run/sshd', { recursive: true });
  const sshd = spawn('/usr/sbin/sshd', ['-D', '-e', '-f', join(dir, 'sshd_config')], { stdio: ['ignore', 'ignore', 'pipe'] });
  let log = '';
  sshd.stderr.on('data', (d) => (log += d));
  await waitFor(() => log.includes('Server listening'), { what: 'sshd listening', detail: () => log });
  return {
    dir,
    port,
    user,
    hostKey: readFileSync(join(dir, 'host.pub'), 'utf8').trim(),
    fingerprint: execFileSync('ssh-keygen', ['-l', '-E', 'sha256', '-f', join(dir, 'host.pub')], { encoding: 'utf8' }).split(' ')[1],
    /** The credential that signs the daemon in as the run's user with the client key. */
    credential: { name: 'test key', type: 'ssh_key', hostPattern: '127.0.0.1', username: user, secret: readFileSync(join(dir, 'client'), 'utf8') },
    link: (path) => `sftp://${user}@127.0.0.1:${port}${path}`,
    close() {
      sshd.kill();
      rmSync(dir, { recursive: true, force: true });
    },
  };
}
