// The side panel that runs the user's own shell commands in the session's workspace, shows
// their output as it streams in and stops them on request.
import { useRef, useState } from "preact/hooks";
import { commandJobs, type Job } from "../state/commands";
import { T, serverText } from "../texts";
import { Icon } from "./icons";
import { useApp } from "./context";

function JobView({ job, onStop, onDismiss }: { job: Job; onStop: () => void; onDismiss: () => void }) {
  const live = job.state === "starting" || job.state === "running";
  const status =
    job.state === "failed" ? job.error : job.state === "exited" ? (job.stopped ? T.commandStopped : T.commandExit(job.code)) : T.runningTool;
  return (
    <li class={`job ${job.state}`}>
      <header class="job-head">
        <span class={`dot ${live ? "running" : job.state === "failed" || (job.code ?? 0) !== 0 ? "failed" : "done"}`} aria-hidden="true" />
        <code class="job-cmd" title={job.command}>
          {job.command}
        </code>
        <span class="grow" />
        {live ? (
          <button type="button" class="stop" onClick={onStop}>
            <Icon name="stop" size={12} /> {T.stopCommand}
          </button>
        ) : (
          <button type="button" class="icon" aria-label={`${T.dismiss} ${job.command}`} onClick={onDismiss}>
            <Icon name="close" size={14} />
          </button>
        )}
      </header>
      {job.output && (
        <pre class="job-out" tabIndex={0} aria-label={`${T.toolOutput} ${job.command}`}>
          {job.output}
        </pre>
      )}
      <p class={job.state === "failed" ? "card-error" : "muted small"} role={job.state === "failed" ? "alert" : undefined}>
        {status}
        {job.state === "exited" && job.error ? ` · ${serverText(job.error)}` : ""}
      </p>
    </li>
  );
}

export function CommandsPanel({ sessionId }: { sessionId: string }) {
  const app = useApp();
  const jobs = commandJobs(app.client);
  const list = jobs.jobs.value.filter((j) => j.sessionId === sessionId);
  const [command, setCommand] = useState("");
  const input = useRef<HTMLInputElement>(null);
  const run = () => {
    const c = input.current?.value ?? command;
    if (!c.trim()) return;
    setCommand("");
    if (input.current) input.current.value = "";
    void jobs.run(sessionId, c);
  };
  return (
    <div class="commands">
      <form
        class="command-form"
        onSubmit={(e) => {
          e.preventDefault();
          run();
        }}
      >
        <label class="sr-only" for="command-text">
          {T.commandLabel}
        </label>
        <input id="command-text" ref={input} class="mono" value={command} placeholder={T.commandLabel} autoComplete="off" spellcheck={false} onInput={(e) => setCommand((e.target as HTMLInputElement).value)} />
        <button type="submit" class="primary" disabled={!command.trim()}>
          {T.runCommand}
        </button>
      </form>
      {list.length === 0 && <p class="muted pad">{T.noCommands}</p>}
      <ul class="jobs">
        {list.map((j) => (
          <JobView key={j.id} job={j} onStop={() => void app.guard(() => jobs.stop(j))} onDismiss={() => jobs.dismiss(j)} />
        ))}
      </ul>
    </div>
  );
}
