// A number with its English noun: "1 model", "2 models".
export const count = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;
