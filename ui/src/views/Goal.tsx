// The session's goal: its objective, status, plan progress and budgets, with pause, resume
// and budget changes; a form sets a new goal when there is none or the last is complete.
import { useState } from "preact/hooks";
import type { Goal } from "../bridge/protocol";
import { T, serverFixed, serverText } from "../texts";
import { useApp } from "./context";
import { formProblem } from "./formCheck";

function statusText(status: string): string {
  switch (status) {
    case "active":
      return T.goalStatusActive;
    case "paused":
      return T.goalStatusPaused;
    case "blocked":
      return T.goalStatusBlocked;
    case "complete":
      return T.goalStatusComplete;
    case "budget_exhausted":
      return T.goalStatusSpent;
    default:
      return status;
  }
}

const minutes = (ms: number) => Math.round((ms / 60000) * 10) / 10;

// The goal's two budgets, as the new-goal form and the budget change both ask for them.
function BudgetFields(props: {
  tokens: string;
  time: string;
  setTokens: (value: string) => void;
  setTime: (value: string) => void;
}) {
  return (
    <>
      <label class="field">
        <span>{T.goalTokenBudget}</span>
        <input
          type="number"
          min={0}
          value={props.tokens}
          onInput={(e) => props.setTokens((e.target as HTMLInputElement).value)}
        />
      </label>
      <label class="field">
        <span>{T.goalTimeBudget}</span>
        <input
          type="number"
          min={0}
          step="any"
          value={props.time}
          onInput={(e) => props.setTime((e.target as HTMLInputElement).value)}
        />
      </label>
    </>
  );
}

function GoalForm({ sessionId }: { sessionId: string }) {
  const app = useApp();
  const [objective, setObjective] = useState("");
  const [acceptance, setAcceptance] = useState("");
  const [tokens, setTokens] = useState("0");
  const [time, setTime] = useState("0");
  const [problem, setProblem] = useState<string | null>(null);
  return (
    <form
      class="form goal-form"
      noValidate
      onSubmit={(e) => {
        e.preventDefault();
        const unfit = formProblem(e.currentTarget);
        setProblem(unfit);
        if (unfit) return;
        void app.saveGoal(sessionId, {
          objective,
          acceptance,
          tokenBudget: Math.max(0, Math.floor(Number(tokens) || 0)),
          timeBudgetMs: Math.max(0, Math.round((Number(time) || 0) * 60000)),
        });
      }}
    >
      <label class="field">
        <span>{T.goalObjective}</span>
        <textarea rows={2} value={objective} onInput={(e) => setObjective((e.target as HTMLTextAreaElement).value)} />
      </label>
      <label class="field">
        <span>{T.goalAcceptance}</span>
        <textarea rows={2} value={acceptance} onInput={(e) => setAcceptance((e.target as HTMLTextAreaElement).value)} />
      </label>
      <div class="form-row">
        <BudgetFields tokens={tokens} time={time} setTokens={setTokens} setTime={setTime} />
      </div>
      <p class="muted small goal-note">{T.goalWaitingNote}</p>
      {problem && <p class="form-error" role="alert">{problem}</p>}
      <div class="form-actions">
        <button class="primary" type="submit">
          {T.goalSet}
        </button>
      </div>
    </form>
  );
}

/** An active goal of a session where no turn runs: it waits for the user's next message. */
function waiting(app: ReturnType<typeof useApp>, sessionId: string, goal: Goal | null) {
  return goal?.status === "active" && !app.running.value[sessionId];
}

function GoalCard({ sessionId, goal }: { sessionId: string; goal: Goal }) {
  const app = useApp();
  const [tokens, setTokens] = useState(String(goal.tokenBudget));
  const [time, setTime] = useState(String(minutes(goal.timeBudgetMs)));
  const [problem, setProblem] = useState<string | null>(null);
  const done = goal.steps.filter((s) => s.status === "completed").length;
  return (
    <div class="goal-card">
      <p class="goal-objective">{goal.objective}</p>
      <p class="muted small">
        {T.goalAcceptance}{T.colon}{goal.acceptance}
      </p>
      <p class="goal-status" data-status={goal.status}>
        {statusText(goal.status)}
      </p>
      {waiting(app, sessionId, goal) && <p class="muted small goal-note">{T.goalWaitingNote}</p>}
      {goal.steps.length > 0 && (
        <p class="small">
          {T.goalSteps}{T.colon}{done}/{goal.steps.length}
        </p>
      )}
      <p class="small">
        {T.goalTokens}{T.colon}{goal.tokensUsed}
        {goal.tokenBudget > 0 ? ` / ${goal.tokenBudget}` : ""} · {T.goalTime}{T.colon}{minutes(goal.elapsedMs)}
        {goal.timeBudgetMs > 0 ? ` / ${minutes(goal.timeBudgetMs)}` : ""} {T.minutesShort}
      </p>
      {goal.evidence && (
        <p class="small">
          {T.goalEvidence}{T.colon}{serverFixed(goal.evidence)}
        </p>
      )}
      {goal.status === "paused" && goal.pauseReason && (
        <p class="small muted">
          {T.goalPauseReason}{T.colon}{serverText(goal.pauseReason)}
        </p>
      )}
      <div class="goal-actions">
        {goal.status === "active" ? (
          <button onClick={() => void app.changeGoal(sessionId, { status: "paused" })}>{T.goalPause}</button>
        ) : goal.status !== "complete" ? (
          <button class="primary" onClick={() => void app.changeGoal(sessionId, { status: "active" })}>
            {T.goalResume}
          </button>
        ) : null}
      </div>
      {goal.status !== "complete" && (
        <form
          class="form goal-budgets"
          noValidate
          onSubmit={(e) => {
            e.preventDefault();
            const unfit = formProblem(e.currentTarget);
            setProblem(unfit);
            if (unfit) return;
            void app.changeGoal(sessionId, {
              tokenBudget: Math.max(0, Math.floor(Number(tokens) || 0)),
              timeBudgetMs: Math.max(0, Math.round((Number(time) || 0) * 60000)),
            });
          }}
        >
          <BudgetFields tokens={tokens} time={time} setTokens={setTokens} setTime={setTime} />
          {problem && <p class="form-error" role="alert">{problem}</p>}
          <div class="form-actions">
            <button type="submit">{T.goalSaveBudgets}</button>
          </div>
        </form>
      )}
    </div>
  );
}

export function GoalView() {
  const app = useApp();
  const sid = app.currentId.value;
  const [open, setOpen] = useState(false);
  if (!sid) return null;
  const goal = (app.currentWork.value?.goal ?? null) as Goal | null;
  return (
    <section class="goal" aria-label={T.goal}>
      <h3>
        <button class="link" aria-expanded={open} onClick={() => setOpen(!open)}>
          {T.goal}
          {goal ? ` · ${statusText(goal.status)}` : ""}
          {waiting(app, sid, goal) ? ` · ${T.goalWaiting}` : ""}
        </button>
      </h3>
      {open && (
        <>
          {goal && <GoalCard key={`${goal.revision}`} sessionId={sid} goal={goal} />}
          {(!goal || goal.status === "complete") && <GoalForm sessionId={sid} />}
        </>
      )}
    </section>
  );
}
